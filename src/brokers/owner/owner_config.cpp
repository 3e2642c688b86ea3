#include "brokers/owner/owner_config.hpp"

#include "brokers/contract/contract.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "core/text/text.hpp"
#include "store/paths.hpp"
#include "tovrin/layout.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

namespace ombrel::brokers {

namespace {

constexpr std::string_view kNotAbsolute = "config path must be absolute";
constexpr ConfigFileReasons kReasons{
    .cannot_open = "config is not readable",
    .cannot_inspect = "config is not readable",
    .not_regular = "config must be a regular nonsymlink file",
    .bad_mode = "config mode must be 0600",
    .bad_owner = "config must be owned by the effective uid",
    .too_large = "config exceeds size limit",
    .cannot_read = "config is not readable",
    .read_too_long = "config exceeds size limit",
};

// The parent of an absolute path, trailing slashes aside; nothing for "/".
std::optional<std::string> parent_directory(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return std::nullopt;
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) parent = "/";
  return std::string(parent);
}

bool lstat_of(const std::string& path, struct stat& st) { return ::lstat(path.c_str(), &st) == 0; }

std::optional<std::string_view> check_owned_directory(const std::string& directory, std::uint32_t gid) {
  struct stat st{};
  if (!lstat_of(directory, st)) return "socket directory is unavailable";
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 0027) != 0 || st.st_gid != gid) {
    return "socket directory must be owner-controlled and not symlinked";
  }
  return std::nullopt;
}

std::optional<std::string_view> check_identities(const ConfigFile& file) {
  if (core::trim(file.owner_principal).empty() || file.identities.empty()) {
    return "one owner principal and at least one identity mapping are required";
  }
  for (const auto& [key, policy] : file.identities) {
    auto parts = split_identity_key(key);
    if (!parts) return "identity must be provider:subject";
    if (parts->first.empty() || parts->second.empty() || policy.principal != file.owner_principal) {
      return "every identity must map to the sole owner principal";
    }
    if (!std::all_of(policy.capabilities.begin(), policy.capabilities.end(),
                     [](const std::string& c) { return contract_table_has_capability(c); })) {
      return "identity contains an unknown capability";
    }
  }
  return std::nullopt;
}

std::optional<std::string_view> check_voice_identity(const ConfigFile& file) {
  if (!file.voice_identity) {
    for (const auto& [key, policy] : file.identities) {
      for (const std::string& c : policy.capabilities) {
        if (c.starts_with(kVoiceCapabilityPrefix)) return "voice capabilities require an explicit owner voice identity";
      }
    }
    return std::nullopt;
  }
  const VoiceIdentity& voice = *file.voice_identity;
  const bool provider_ok = voice.provider == "google" || voice.provider == "self-hosted-oidc";
  const bool sub_ok = !voice.sub.empty() && voice.sub.size() <= 256 && core::trim(voice.sub) == voice.sub &&
                      !core::contains_control(voice.sub);
  if (!provider_ok || !sub_ok) return "owner voice identity must be an explicit verified OIDC principal";
  return std::nullopt;
}

std::optional<std::string_view> check_home(const OwnerBrokerInputs& inputs) {
  if (!inputs.home || !core::is_valid_utf8(*inputs.home)) return "HOME is required";
  if (inputs.home->empty() || inputs.home->front() != '/') return "HOME must be absolute";
  if (inputs.tovrin_home) {
    const std::string expected = tovrin::platform_root_in(*inputs.home);
    const bool tovrin_absolute = !inputs.tovrin_home->empty() && inputs.tovrin_home->front() == '/';
    if (!tovrin_absolute || store::path_components(*inputs.tovrin_home) != store::path_components(expected)) {
      return "TOVRIN_HOME is inconsistent with running-server HOME";
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> check_socket_directory(const std::string& directory, std::uint32_t socket_group_gid) {
  std::string current = directory;
  for (;;) {
    struct stat st{};
    if (!lstat_of(current, st)) return "transport ancestor unavailable";
    const bool group_ok = (st.st_mode & S_IWGRP) == 0 || st.st_gid == socket_group_gid || st.st_gid == ::getegid();
    if (!S_ISDIR(st.st_mode) || (st.st_mode & S_IWOTH) != 0 || !group_ok) {
      return "transport path has a symlink or untrusted-writable ancestor";
    }
    auto parent = parent_directory(current);
    if (!parent) break;
    current = std::move(*parent);
  }
  struct stat st{};
  if (!lstat_of(directory, st)) return "socket directory unavailable";
  if (st.st_gid != socket_group_gid || (st.st_mode & 0027) != 0) {
    return "socket directory must use the configured group and mode 0750 or stricter";
  }
  return std::nullopt;
}

std::expected<OwnerBrokerConfig, std::string_view> owner_broker_config_from_text(std::string_view text,
                                                                                 const OwnerBrokerInputs& inputs) {
  auto decoded = json::from_text<ConfigFile>(text);
  if (!decoded) return std::unexpected("config JSON is invalid");
  ConfigFile& file = *decoded;
  // The key text is not kept past this function, whatever its outcome.
  struct WipeKeyText {
    std::string& text;
    ~WipeKeyText() { core::wipe_secret(text); }
  } wipe_key_text{file.transport_key_base64};

  if (file.version != kBrokerConfigVersion) return std::unexpected("config version must be 2");
  if (file.socket_path.empty() || file.socket_path.front() != '/') return std::unexpected("socket path must be absolute");
  auto directory = parent_directory(file.socket_path);
  if (!directory) return std::unexpected("socket path needs a parent");
  if (auto refused = check_socket_directory(*directory, file.socket_group_gid)) return std::unexpected(*refused);
  if (auto refused = check_owned_directory(*directory, file.socket_group_gid)) return std::unexpected(*refused);
  if (auto refused = check_identities(file)) return std::unexpected(*refused);

  // As written: unlike the account file's key, no white space is trimmed.
  auto key_bytes = core::base64_decode(file.transport_key_base64, core::Base64Mode::kStrict);
  if (!key_bytes) return std::unexpected("transport key is not valid base64");
  TransportKey key(std::move(*key_bytes));
  if (key.bytes().size() < kMinTransportKeyBytes) return std::unexpected("transport key must contain at least 32 bytes");
  if (file.global_concurrency < 1 || file.global_concurrency > kMaxGlobalConcurrency ||
      file.per_peer_concurrency < 1 || file.per_peer_concurrency > kMaxPerPeerConcurrency) {
    return std::unexpected("concurrency limits exceed broker maxima");
  }
  if (auto refused = check_voice_identity(file)) return std::unexpected(*refused);
  if (auto refused = check_home(inputs)) return std::unexpected(*refused);

  OwnerBrokerConfig out;
  out.repeated_identity_key = file.identities.repeated_key();
  std::map<std::string, IdentityPolicy> identities;
  for (auto& [identity, policy] : file.identities) {
    make_capability_set(policy.capabilities);
    identities.emplace(identity, policy);
  }
  // Built in place: the key is neither copied nor moved.
  out.state = std::shared_ptr<const OwnerBrokerState>(new OwnerBrokerState{
      .socket_path = file.socket_path,
      .owner_principal = file.owner_principal,
      .voice_identity = file.voice_identity,
      .transport_key = TransportKey(std::string(key.bytes())),
      .global_permits = std::make_shared<core::Semaphore>(static_cast<std::size_t>(file.global_concurrency)),
      .per_peer_permits = std::make_shared<core::Semaphore>(static_cast<std::size_t>(file.per_peer_concurrency)),
      .identities = std::move(identities),
      .allowed_peer_uid = file.allowed_peer_uid,
      .socket_group_gid = file.socket_group_gid,
  });
  core::wipe_secret(file.transport_key_base64);
  out.file = std::move(file);
  return out;
}

std::expected<std::optional<OwnerBrokerConfig>, std::string_view> load_owner_broker_config(
    const OwnerBrokerInputs& inputs, core::FileSystem& files) {
  if (!inputs.config_path) return std::nullopt;
  const std::string& path = *inputs.config_path;
  if (path.empty() || path.front() != '/') return std::unexpected(kNotAbsolute);
  auto bytes = read_broker_config_file(path, kReasons, files);
  if (!bytes) return std::unexpected(bytes.error());
  auto loaded = owner_broker_config_from_text(*bytes, inputs);
  core::wipe_secret(*bytes);
  if (!loaded) return std::unexpected(loaded.error());
  return std::optional<OwnerBrokerConfig>(std::move(*loaded));
}

}  // namespace ombrel::brokers
