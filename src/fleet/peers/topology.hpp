#pragma once

// The messaging gateway's topology as the platform's own files describe it:
// whether the gateway serves its own profile alone, several profiles behind
// path-prefixed ingress, or is part-way through a migration; the listeners
// its platforms announce, the callback URLs each profile answers on, and
// what looks inconsistent. Pure: the caller reads the files; nothing here
// opens a file, runs a command or touches the network.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "records/platform/gateways.hpp"
#include "tovrin/files/gateway_files.hpp"

namespace ombrel::fleet {

inline constexpr std::string_view kTopologySource = tovrin::kGatewayTopologySource;

inline constexpr std::string_view kWarnGatewayStateUnreadable = "gateway_state_unreadable";
inline constexpr std::string_view kWarnGatewayStateNotLive = "gateway_state_not_live";
inline constexpr std::string_view kWarnMultiplexFlagOff = "multiplex_flag_off_with_served_profiles";
inline constexpr std::string_view kWarnMigrationManifestMalformed = "migration_manifest_malformed";
inline constexpr std::string_view kWarnListenerBaseUnparsable = "listener_base_unparsable";
inline constexpr std::string_view kWarnCallbackUrlUnparsable = "callback_url_unparsable";

// Shown in place of whatever a masked URL leaves out.
inline constexpr std::string_view kMaskEllipsis = "\u2026";

// Every set of names is ordered by bytes, which gives each list of the
// result its order and drops repeats.
using NameSet = std::set<std::string, std::less<>>;

struct GatewayTopologyInputs {
  std::optional<std::uint32_t> live_pid;
  std::vector<std::string> known_profiles;
  std::optional<std::string> gateway_state_text;
  std::optional<std::string> config_text;
  std::optional<std::string> migration_manifest_text;
};

// A profile name the gateway may serve: the fleet identifier rule applied
// to the text with its white space trimmed. Names are kept as written.
bool is_topology_profile_name(std::string_view name);

// Never fails: each defect of the inputs becomes a warning code or an
// empty field.
records::GatewayTopology build_gateway_topology(const GatewayTopologyInputs& inputs);

// "scheme://host[:port]" of an http or https URL without user information
// (the port only when it is not the scheme's default); none otherwise.
std::optional<std::string> normalize_http_origin(std::string_view text);

// A callback URL fit to show: its origin and, when `profile` is given and
// the path holds "/p/<profile>/", the path up to there; then an ellipsis.
// Never the query, the fragment or the rest of the path. Not an http(s)
// URL: the ellipsis alone.
std::string mask_callback_url(std::string_view text, const std::optional<std::string>& profile);

// Adds the profile name `value` carries (a valid name as a string, or the
// first valid one under "name", "profile" or "profile_name" of an object).
void collect_profile_name(const nlohmann::json& value, NameSet& names);

}  // namespace ombrel::fleet
