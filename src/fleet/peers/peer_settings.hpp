#pragma once

// What the peer routes take from the service's configuration, read once at
// start-up: the peers' credential variables and how a peer is reached.

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace ombrel::fleet {

// The name of a peer's credential variable: "TOVRIN_PEER_<NAME>_KEY" with the
// name's ASCII letters upper-cased and each "-" made "_".
inline constexpr std::string_view kPeerCredentialPrefix = "TOVRIN_PEER_";
inline constexpr std::string_view kPeerCredentialSuffix = "_KEY";

struct PeerSettings {
  // Every TOVRIN_PEER_*_KEY variable of the environment, raw bytes by name.
  std::map<std::string, std::string> credential_variables;
  // OMBREL_TLS_CA_FILE: the authorities a TLS peer is verified against in
  // place of the system's store.
  std::optional<std::string> ca_file;
  // Connecting, and a GET's whole exchange; both shortened by the test
  // duration scale.
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};

  // The deadlines multiplied by `scale` (a number in (0, 1]).
  void scale_deadlines(double scale);
};

}  // namespace ombrel::fleet
