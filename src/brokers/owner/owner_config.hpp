#pragma once

// The owner broker file: read once at start-up, when this instance serves
// relayed requests, into the state that the accept loop and every connection
// share read-only. Also the check of the socket's directory and its
// ancestors.

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "brokers/config_files.hpp"
#include "core/async/semaphore.hpp"

namespace ombrel::brokers {

inline constexpr std::uint64_t kMaxGlobalConcurrency = 32;
inline constexpr std::uint64_t kMaxPerPeerConcurrency = 8;

// The validated owner broker file.
struct OwnerBrokerState {
  std::string socket_path;
  std::string owner_principal;
  std::optional<VoiceIdentity> voice_identity;
  // The HMAC-SHA256 key of every broker message.
  TransportKey transport_key;
  std::shared_ptr<core::Semaphore> global_permits;
  std::shared_ptr<core::Semaphore> per_peer_permits;
  std::map<std::string, IdentityPolicy> identities;
  std::uint32_t allowed_peer_uid = 0;
  std::uint32_t socket_group_gid = 0;
};

// What the loader reads besides the file: the values of
// TVO_OWNER_BROKER_CONFIG, HOME and TOVRIN_HOME as start-up found them.
struct OwnerBrokerInputs {
  std::optional<std::string> config_path;
  std::optional<std::string> home;
  std::optional<std::string> tovrin_home;
};

struct OwnerBrokerConfig {
  // The validated file; its key text is already wiped.
  ConfigFile file;
  std::shared_ptr<const OwnerBrokerState> state;
  // The file named one identity twice; the later entry was kept.
  bool repeated_identity_key = false;
};

// Reads and validates the owner broker file. Nothing when no file is
// configured; a refusal is one fixed reason text, never a path, key or
// decoder message. The file is read through `files`.
std::expected<std::optional<OwnerBrokerConfig>, std::string_view> load_owner_broker_config(
    const OwnerBrokerInputs& inputs, core::FileSystem& files);

// The checks after the read, on the file's text.
std::expected<OwnerBrokerConfig, std::string_view> owner_broker_config_from_text(std::string_view text,
                                                                                 const OwnerBrokerInputs& inputs);

// The socket directory and every ancestor up to "/", without following
// links: each a directory, none writable by others, and a group-writable one
// only of `socket_group_gid` or the service's own group; then the directory
// itself of that group and mode 0750 or stricter. Nothing when safe, else the
// reason.
std::optional<std::string_view> check_socket_directory(const std::string& directory,
                                                       std::uint32_t socket_group_gid);

// Written before the reason when the start is refused.
inline constexpr std::string_view kOwnerBrokerRefusalPrefix = "Ombrel account broker configuration is unsafe: ";
inline constexpr std::string_view kOwnerBrokerRepeatedIdentityWarning =
    "owner broker config repeats an identity key; the later entry is used";

}  // namespace ombrel::brokers
