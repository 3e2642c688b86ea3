#pragma once

// The service's own configuration. The environment does not change while the
// service runs, so start-up reads it once, in a fixed order whose first
// refusal ends the start, and hands the values on: to each subsystem's
// module function its part (modules.hpp), which builds the subsystem's
// service with it. The authentication settings are read in the same phase
// into auth::AuthConfig, which the authentication state carries.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tovrin/layout.hpp"

namespace ombrel::api {

inline constexpr std::uint16_t kDefaultApiPort = 8080;

struct ServiceConfig {
  // HOME, absolute.
  std::string home;
  // OMBREL_DATA_DIR and OMBREL_DIST_DIR, absolute.
  std::string data_dir;
  std::string dist_dir;
  // <data folder>/store.json.
  std::string store_path;
  // TVO_OWNER_BROKER_CONFIG is set: the private-instance guards were skipped.
  bool owner_broker = false;
  // TVO_ACCOUNT_BROKER_CONFIG and TVO_OWNER_BROKER_CONFIG as given: the broker
  // files, read (and checked) once at start-up by src/brokers.
  std::optional<std::string> account_broker_config;
  std::optional<std::string> owner_broker_config;
  // TOVRIN_HOME as given, for the owner broker's check of the platform home.
  std::optional<std::string> tovrin_home;
  // OMBREL_API_PORT, else kDefaultApiPort.
  std::uint16_t port = kDefaultApiPort;
  // OMBREL_TEST_DURATION_SCALE: the long waits are multiplied by it; in
  // (0, 1], 1 when unset or not such a number.
  double duration_scale = 1.0;

  // The subsystems' settings (resolve_service_settings).
  // Where the agent platform keeps things.
  std::shared_ptr<const tovrin::Layout> layout;
  // The desktop app's gateway registry (tovrin::gateway_registry_path).
  std::optional<std::string> gateway_registry_path;
  // OM_GPT_LIVE_VOICE_ENABLED is "true".
  bool live_voice_feature = false;
  // OMBREL_NOMINATIM_URL: where voice calls' positions are named; none
  // means they never leave the host.
  std::optional<std::string> nominatim_url;
  // OMBREL_CHAT_TRANSPORT does not say "cli".
  bool chat_service_transport = true;
  // OMBREL_MAX_AGENT_TURNS: runs whose agent turns may run at once.
  std::size_t max_agent_turns = 16;
  // OMBREL_APPROVAL_ALLOWED_EMAILS: the approvers' addresses
  // (approvals::parse_approver_allowlist).
  std::vector<std::string> approval_allowed_emails;
  // The terminal tab file (terminals::terminal_tabs_path).
  std::string terminal_tabs_path;
};

}  // namespace ombrel::api
