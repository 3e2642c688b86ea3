#pragma once

// The two broker configuration files as records, and what both loaders
// share: the transport key that is wiped when dropped, the identity map that
// notes a repeated key, and the file-safety read.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/codec.hpp"

namespace ombrel::core {
class FileSystem;
}

namespace ombrel::brokers {

inline constexpr std::uint8_t kBrokerConfigVersion = 2;
inline constexpr std::size_t kBrokerConfigMaxBytes = 1'048'576;
inline constexpr std::size_t kMinTransportKeyBytes = 32;

// Identities by key (provider ":" subject), ordered byte-wise. A key that
// occurs twice in the file keeps its later entry, and the map remembers that
// it happened, so start-up can say a binding was replaced.
template <class T>
class IdentityMap : public std::map<std::string, T> {
 public:
  using Base = std::map<std::string, T>;
  std::pair<typename Base::iterator, bool> try_emplace(const std::string& key) {
    auto placed = Base::try_emplace(key);
    if (!placed.second) repeated_key_ = true;
    return placed;
  }
  bool repeated_key() const { return repeated_key_; }

 private:
  bool repeated_key_ = false;
};

// The account file's binding of one identity.
struct Binding {
  std::string principal;
  std::vector<std::string> capabilities;  // a set once loaded: sorted, no repeats
  std::string label;                      // absent reads as empty
};

// The account broker file.
struct FileConfig {
  std::uint8_t version = 0;
  std::string socket_path;
  std::uint32_t owner_uid = 0;
  std::string transport_key_base64;
  IdentityMap<Binding> identities;
  std::uint64_t max_concurrency = 16;
};

// The owner file's policy of one identity.
struct IdentityPolicy {
  std::string principal;
  std::vector<std::string> capabilities;  // a set once loaded: sorted, no repeats
};

// The owner's verified OpenID Connect identity for voice.
struct VoiceIdentity {
  std::string provider;
  std::string sub;
};

// The owner broker file.
struct ConfigFile {
  std::uint8_t version = 0;
  std::string socket_path;
  std::uint32_t allowed_peer_uid = 0;
  std::uint32_t socket_group_gid = 0;
  std::string transport_key_base64;  // emptied (wiped) once the key is decoded
  std::string owner_principal;
  std::optional<VoiceIdentity> voice_identity;
  IdentityMap<IdentityPolicy> identities;
  std::uint64_t global_concurrency = 32;
  std::uint64_t per_peer_concurrency = 8;
};

// The decoded transport key: the raw bytes that sign and verify every broker
// message. Overwritten when dropped; never copied.
class TransportKey {
 public:
  explicit TransportKey(std::string bytes) : bytes_(std::move(bytes)) {}
  ~TransportKey();
  TransportKey(const TransportKey&) = delete;
  TransportKey& operator=(const TransportKey&) = delete;

  std::string_view bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// The reasons a broker file's safety checks give, each file its own texts.
struct ConfigFileReasons {
  std::string_view cannot_open;
  std::string_view cannot_inspect;
  std::string_view not_regular;
  std::string_view bad_mode;     // permission bits other than 0600
  std::string_view bad_owner;    // not the effective user id
  std::string_view too_large;    // by its size before the read
  std::string_view cannot_read;
  std::string_view read_too_long;
};

// Reads the file at `path` (absolute) under the safety checks, in order: open
// read-only without following a final link and without blocking, inspect the
// open file, then a regular file of mode 0600 owned by the effective user and
// at most kBrokerConfigMaxBytes long, then the read through the same
// descriptor, the inspection through `files`. The first failing check gives
// its reason.
std::expected<std::string, std::string_view> read_broker_config_file(const std::string& path,
                                                                      const ConfigFileReasons& reasons,
                                                                      core::FileSystem& files);

// The key's parts at its first ":"; nothing without one.
std::optional<std::pair<std::string_view, std::string_view>> split_identity_key(std::string_view key);

// Sorts and drops repeats, so a capability list reads as a set.
void make_capability_set(std::vector<std::string>& capabilities);

}  // namespace ombrel::brokers

OMBREL_JSON_DECLARE_CODEC(ombrel::brokers::Binding);
OMBREL_JSON_DECLARE_CODEC(ombrel::brokers::FileConfig);
OMBREL_JSON_DECLARE_CODEC(ombrel::brokers::IdentityPolicy);
OMBREL_JSON_DECLARE_CODEC(ombrel::brokers::VoiceIdentity);
OMBREL_JSON_DECLARE_CODEC(ombrel::brokers::ConfigFile);
