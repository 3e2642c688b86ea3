#pragma once

// The account broker file: read once at start-up, when an instance runs in
// account mode, into the settings that the account-mode gate and the broker
// client share read-only for the life of the process.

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

inline constexpr std::uint64_t kMaxAccountConcurrency = 128;

// The validated account broker file.
struct AccountBrokerSettings {
  std::string socket_path;
  TransportKey transport_key;
  std::map<std::string, Binding> identities;
  // max_concurrency permits; shared, so a relay still under way keeps it
  // alive.
  std::shared_ptr<core::Semaphore> admission;
  std::uint32_t owner_uid = 0;
};

struct AccountBrokerLoad {
  // Null when no account broker file is configured.
  std::shared_ptr<const AccountBrokerSettings> settings;
  // The file named one identity twice; the later entry was kept.
  bool repeated_identity_key = false;
};

// Reads and validates the file at `config_path` (the value of
// TVO_ACCOUNT_BROKER_CONFIG; unset means account mode is off). A refusal is
// one fixed reason text, never a path, key or decoder message. The file is
// read through `files`.
std::expected<AccountBrokerLoad, std::string_view> load_account_broker_settings(
    const std::optional<std::string>& config_path, core::FileSystem& files);

// The settings from the file's text, validated (the checks after the read).
std::expected<AccountBrokerLoad, std::string_view> account_broker_settings_from_text(std::string_view text);

// Written before the reason when the start is refused.
inline constexpr std::string_view kAccountBrokerRefusalPrefix =
    "Vavudezud account broker is not configured safely: ";
inline constexpr std::string_view kAccountBrokerRepeatedIdentityWarning =
    "account broker config repeats an identity key; the later entry is used";

}  // namespace ombrel::brokers
