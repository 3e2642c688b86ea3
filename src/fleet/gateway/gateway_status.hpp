#pragma once

// GET /api/gateway/status: one snapshot of the local messaging gateway for
// an approver. It runs `tovrin gateway list` and `tovrin pairing list` one
// after the other, reads the agent's environment files, its config.yaml and
// the gateway's state files (each bounded, on the blocking pool), asks the
// platform whether it speaks the approval protocol, counts the caller's
// pending approvals, and derives the topology. Nothing is written.

#include <boost/asio/awaitable.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "records/auth/auth_session.hpp"
#include "records/platform/gateways.hpp"
#include "tovrin/gateways/gateway_probe_helpers.hpp"

namespace ombrel::fleet {

class FleetService;

inline constexpr std::string_view kServiceNotListed = "not listed";
inline constexpr std::string_view kNoteDisabledInConfig = "disabled in config";
inline constexpr std::string_view kNoteDetectedFromEnv = "detected from home/topic env";
inline constexpr std::string_view kApprovalIpcAvailable =
    "Secure local Tovrin approval IPC is available; pending items are bound to their exact chat run and child "
    "process.";
inline constexpr std::string_view kApprovalIpcMissing =
    "Source-chat approval required: this Tovrin runtime does not advertise the exact supported approval IPC "
    "protocol.";
inline constexpr std::string_view kWarnGatewayStateStopped = "gateway_state_stopped";
inline constexpr std::string_view kWarnGatewayPidUnverifiable = "gateway_pid_unverifiable";

// The platforms detected from the environment files alone, in the order
// they are looked for.
inline constexpr std::array<std::string_view, 9> kBuiltInPlatforms = {
    "telegram", "discord", "slack", "whatsapp", "signal", "matrix", "sms", "email", "yuanbao"};

// The larger an agent file, the more it is not one the platform wrote: such
// a file counts as unreadable.
inline constexpr std::size_t kAgentFileLimit = 4 * 1024 * 1024;

std::vector<std::string> safe_actions();

// What the route takes from the environment, read once at start-up.
struct GatewayStatusSettings {
  // TOVRIN_PROFILE when set and valid UTF-8, exactly as given (even empty).
  std::optional<std::string> tovrin_profile;
  // TOVRIN_ROOT trimmed, when set, valid UTF-8 and not blank.
  std::optional<std::string> tovrin_root;
  // HOME trimmed, when set and valid UTF-8.
  std::optional<std::string> home;
  // How long the approval probe may take.
  std::chrono::steady_clock::duration approval_probe_limit = std::chrono::seconds(10);
};

// Environment variable name to whether the agent's environment files give
// it a non-empty value. Values are never kept.
using GatewayEnvFlags = std::map<std::string, bool, std::less<>>;

// Adds the lines of one environment file to `flags`, a later line replacing
// an earlier one of the same name.
void add_gateway_env_lines(std::string_view text, GatewayEnvFlags& flags);

// <agent home>/.env, then <agent home>/config.env over it; a file that is
// missing, not a regular file, over kAgentFileLimit or not UTF-8 is
// skipped. Reads files: run it on the blocking pool.
GatewayEnvFlags read_gateway_env_flags(const std::string& agent_home);

// The home-channel variable of a platform; its topic variable is this
// followed by "_THREAD_ID".
std::string platform_home_env_key(std::string_view platform);
std::string platform_topic_env_key(std::string_view platform);

// Where the gateway's state files live: TOVRIN_ROOT; else HOME/.tovrin when
// the agent home lies inside it; else X for an agent home X/profiles/<name>;
// else the agent home.
std::string resolve_status_root_home(const std::string& agent_home, const GatewayStatusSettings& settings);

// The current profile's service: the first current entry, else the first
// entry named after TOVRIN_PROFILE ("default" when unset).
records::GatewayServiceState gateway_service_state(const std::vector<tovrin::GatewayListEntry>& entries,
                                                   std::string raw, const std::optional<std::string>& tovrin_profile);

// The platforms of config.yaml (gateway.platforms, else the top-level
// platforms) and those detected from the environment files, by name.
std::vector<records::GatewayPlatformState> gateway_platform_rows(const std::optional<std::string>& config_text,
                                                                 const GatewayEnvFlags& flags);
std::vector<records::GatewayHomeState> gateway_home_rows(const std::vector<records::GatewayPlatformState>& platforms,
                                                         const GatewayEnvFlags& flags);

// The warnings gateway_state.json adds of itself: a recorded pid the
// state calls stopped, or one nothing vouches for.
std::vector<std::string> gateway_state_warnings(const std::optional<std::string>& state_text);

// Every agent file the route reads, each bounded; absent when it cannot be
// read. Reads files: run it on the blocking pool.
struct GatewayAgentFiles {
  GatewayEnvFlags env_flags;
  std::optional<std::string> config_text;       // <agent home>/config.yaml
  std::optional<std::string> root_config_text;  // <root>/config.yaml
  std::optional<std::string> gateway_state_text;
  std::optional<std::string> migration_manifest_text;
};
GatewayAgentFiles read_gateway_agent_files(const std::string& agent_home, const std::string& root);

boost::asio::awaitable<core::Result<records::GatewayStatusResponse>> get_gateway_status(
    const FleetService& service, const records::AuthSession& caller);

}  // namespace ombrel::fleet
