#include "brokers/account/account_config.hpp"

#include "brokers/contract/contract.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "core/text/text.hpp"

#include <algorithm>

namespace ombrel::brokers {

namespace {

constexpr std::string_view kNotAbsolute = "TVO_ACCOUNT_BROKER_CONFIG must be absolute";
constexpr std::string_view kNotPrivateFile =
    "account config must be a regular 0600 file owned by Vavudezud euid within the size limit";
constexpr ConfigFileReasons kReasons{
    .cannot_open = "account broker config cannot be opened safely",
    .cannot_inspect = "account broker config cannot be inspected safely",
    .not_regular = kNotPrivateFile,
    .bad_mode = kNotPrivateFile,
    .bad_owner = kNotPrivateFile,
    .too_large = kNotPrivateFile,
    .cannot_read = "account broker config cannot be read safely",
    .read_too_long = "account broker config exceeds the size limit",
};
constexpr std::string_view kNotValidJson = "account broker config is not valid v2 JSON";
constexpr std::string_view kUnsafe = "unsafe account broker configuration";
constexpr std::string_view kKeyNotBase64 = "transport key is not base64";
constexpr std::string_view kKeyTooShort = "transport key must be at least 32 bytes";
constexpr std::string_view kBadIdentity = "invalid identity/capability mapping";

bool has_white_space(std::string_view text) { return core::find_white_space(text) != text.size(); }

// Not blank, at most `max_bytes`, no control character.
bool is_plain_text(std::string_view text, std::size_t max_bytes) {
  return text.size() <= max_bytes && !core::trim(text).empty() && !core::contains_control(text);
}

bool valid_binding(const std::string& key, const Binding& binding) {
  auto parts = split_identity_key(key);
  if (!parts || parts->first.empty() || parts->second.empty()) return false;
  if (has_white_space(parts->first) || has_white_space(parts->second)) return false;
  if (!is_plain_text(binding.principal, 512) || !is_plain_text(binding.label, 256)) return false;
  if (binding.capabilities.empty()) return false;
  return std::all_of(binding.capabilities.begin(), binding.capabilities.end(),
                     [](const std::string& c) { return account_contract_has_capability(c); });
}

}  // namespace

std::expected<AccountBrokerLoad, std::string_view> account_broker_settings_from_text(std::string_view text) {
  auto decoded = json::from_text<FileConfig>(text);
  if (!decoded) return std::unexpected(kNotValidJson);
  FileConfig& file = *decoded;
  const bool absolute = !file.socket_path.empty() && file.socket_path.front() == '/';
  if (file.version != kBrokerConfigVersion || !absolute || file.identities.empty() || file.max_concurrency < 1 ||
      file.max_concurrency > kMaxAccountConcurrency) {
    core::wipe_secret(file.transport_key_base64);
    return std::unexpected(kUnsafe);
  }
  auto key_bytes = core::base64_decode(core::trim(file.transport_key_base64), core::Base64Mode::kStrict);
  core::wipe_secret(file.transport_key_base64);
  if (!key_bytes) return std::unexpected(kKeyNotBase64);
  TransportKey key(std::move(*key_bytes));
  if (key.bytes().size() < kMinTransportKeyBytes) return std::unexpected(kKeyTooShort);
  for (const auto& [identity, binding] : file.identities) {
    if (!valid_binding(identity, binding)) return std::unexpected(kBadIdentity);
  }

  AccountBrokerLoad load;
  load.repeated_identity_key = file.identities.repeated_key();
  std::map<std::string, Binding> identities;
  for (auto& [identity, binding] : file.identities) {
    make_capability_set(binding.capabilities);
    identities.emplace(identity, std::move(binding));
  }
  // Built in place: the key is neither copied nor moved.
  load.settings = std::shared_ptr<const AccountBrokerSettings>(new AccountBrokerSettings{
      .socket_path = std::move(file.socket_path),
      .transport_key = TransportKey(std::string(key.bytes())),
      .identities = std::move(identities),
      .admission = std::make_shared<core::Semaphore>(static_cast<std::size_t>(file.max_concurrency)),
      .owner_uid = file.owner_uid,
  });
  return load;
}

std::expected<AccountBrokerLoad, std::string_view> load_account_broker_settings(
    const std::optional<std::string>& config_path, core::FileSystem& files) {
  if (!config_path) return AccountBrokerLoad{};
  if (config_path->empty() || config_path->front() != '/') return std::unexpected(kNotAbsolute);
  auto bytes = read_broker_config_file(*config_path, kReasons, files);
  if (!bytes) return std::unexpected(bytes.error());
  auto loaded = account_broker_settings_from_text(*bytes);
  core::wipe_secret(*bytes);
  return loaded;
}

}  // namespace ombrel::brokers
