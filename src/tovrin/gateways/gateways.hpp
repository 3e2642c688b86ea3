#pragma once

// The gateways the service can address: the platform on this host ("local")
// and the connections the platform's desktop app saved (remote, cloud and
// SSH hosts), plus the helpers every gateway-addressing route shares: the
// local base URL, the RPC token of a gateway and the fleet identifier rule.
// Nothing is cached; each call reads the environment and the file again.

#include <array>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env/env_fields.hpp"
#include "core/error.hpp"
#include "json/codec.hpp"
#include "records/fleet.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::tovrin {

using records::GatewayKind;

struct FleetGateway {
  std::string id;
  std::string label;
  // Normalised base URL; remote and cloud gateways only.
  std::optional<std::string> url;
  GatewayKind kind = GatewayKind::local;
  friend bool operator==(const FleetGateway&, const FleetGateway&) = default;
};

struct GatewayRegistry {
  std::string primary_gateway_id;
  std::vector<FleetGateway> gateways;
};

// The desktop app's connections.json, read only.
struct TovrinRegistryConnection {
  std::string id;
  std::string kind;
  std::string label;
  std::optional<std::string> url;
};

struct TovrinConnectionsRegistryFile {
  std::string primary;
  std::vector<TovrinRegistryConnection> connections;
};

// A desktop registry larger than this counts as unreadable.
inline constexpr std::size_t kGatewayRegistryLimit = 1024 * 1024;
inline constexpr std::string_view kDefaultLocalDashboardUrl = "http://127.0.0.1:9119";

// An absolute http(s) URL with a host and no credentials, without its query,
// fragment and trailing "/"; none when the text is not one.
std::optional<std::string> normalize_gateway_base_url(std::string_view text);

inline constexpr const char* kDesktopUserDataDirVariable = "TOVRIN_DESKTOP_USER_DATA_DIR";

// Where connections.json is looked for: TOVRIN_DESKTOP_USER_DATA_DIR
// (`desktop_user_data_dir`, its value as start-up read it; trimmed, not
// blank), else the desktop app's folder under HOME's bytes (the layout's
// discovery home); none when there is no folder.
std::optional<std::string> gateway_registry_path(const std::optional<std::string>& desktop_user_data_dir,
                                                 const Layout& layout);
// The registry from a file's text (none: no file), with the built-in local
// gateway in front when the file names none.
GatewayRegistry gateway_registry_from_text(const std::optional<std::string>& text);
// The registry at `path`; the built-in local gateway alone without one.
GatewayRegistry load_gateway_registry(const std::optional<std::string>& path);

// The variables the local gateway's dashboard is named by, as start-up
// read them.
struct DashboardVariables {
  std::optional<std::string> ombrel_dashboard_url;
  std::optional<std::string> dashboard_url;
  std::optional<std::string> profile_api_url;

  static constexpr auto fields() {
    using F = core::EnvField<DashboardVariables>;
    return std::array{
        F{"OMBREL_TOVRIN_DASHBOARD_URL", &DashboardVariables::ombrel_dashboard_url},
        F{"TOVRIN_DASHBOARD_URL", &DashboardVariables::dashboard_url},
        F{"TOVRIN_PROFILE_API_URL", &DashboardVariables::profile_api_url},
    };
  }
};

// The first of OMBREL_TOVRIN_DASHBOARD_URL, TOVRIN_DASHBOARD_URL and
// TOVRIN_PROFILE_API_URL that is a gateway base URL, else the default.
std::string resolve_local_dashboard_url(const DashboardVariables& vars);

// The gateways' token variables as start-up read them, by name: every
// OMBREL_TOVRIN_RPC_TOKEN_<id>, OMBREL_TOVRIN_RPC_TOKEN and
// TOVRIN_DASHBOARD_SESSION_TOKEN that was set.
struct GatewayTokens {
  std::map<std::string, std::string, std::less<>> values;
};
// Whether start-up keeps `name` in GatewayTokens.
bool is_gateway_token_variable(std::string_view name);
// The variables a gateway's token is looked for in, in order: its own, then
// OMBREL_TOVRIN_RPC_TOKEN, then (local only) TOVRIN_DASHBOARD_SESSION_TOKEN.
std::vector<std::string> gateway_rpc_token_variables(std::string_view gateway_id, bool not_local);
// Of gateway_rpc_token_variables, the first set one, trimmed; none when that
// one is blank.
std::optional<std::string> resolve_gateway_rpc_token(const GatewayTokens& tokens, std::string_view gateway_id,
                                                     bool not_local);
// "OMBREL_TOVRIN_RPC_TOKEN_" and the id in its variable-name form.
std::string gateway_rpc_token_variable(std::string_view gateway_id);

// A fleet identifier as written, without trimming: 1 to 64 characters, the
// first a lower-case ASCII letter or a digit, the rest those or "_" or "-".
bool is_fleet_identifier_text(std::string_view id);

// The trimmed identifier, or invalid_input "invalid fleet <label>".
core::Result<std::string> validate_fleet_identifier(std::string_view value, std::string_view label);

}  // namespace ombrel::tovrin

OMBREL_JSON_DECLARE_CODEC(ombrel::tovrin::TovrinRegistryConnection);

OMBREL_JSON_DECLARE_CODEC(ombrel::tovrin::TovrinConnectionsRegistryFile);
