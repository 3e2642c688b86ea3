#pragma once

// The fleet inventory: one fresh fan-out over every gateway the service can
// target, the withdrawal of the MCP OAuth flows of every gateway found
// unreachable, then the caller's gateway/profile selection checked against
// the snapshot. The selection is judged only after the fan-out and the
// withdrawal, so a bad one still costs a whole fan-out.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "http/url/query_records.hpp"
#include "core/error.hpp"
#include "mcp/oauth/oauth_client.hpp"
#include "mcp/oauth/oauth_flows.hpp"
#include "mcp/oauth/oauth_sweep.hpp"
#include "tovrin/gateways/gateway_probe_helpers.hpp"

namespace ombrel::fleet {

class FleetService;

inline constexpr std::string_view kFleetPairRequired = "gateway_id and profile_name must be provided together";
inline constexpr std::string_view kFleetGatewayNotFound = "fleet gateway not found";
inline constexpr std::string_view kFleetGatewayUnreachable = "fleet gateway is unreachable";
inline constexpr std::string_view kFleetProfileNotFound = "fleet profile not found on gateway";

// The MCP OAuth flows in progress and what cancels them on their gateways:
// the table the MCP routes, their sweep and sign-out share, its one client,
// and where a gateway's connection and token are found.
struct FleetOauthParts {
  std::shared_ptr<mcp::McpOauthFlowTable> flows;
  std::shared_ptr<const mcp::McpOauthHttpClient> http;
  mcp::McpOauthGatewayDirectory directory;
};

// A fleet route's gateway/profile pair: none when neither is given; 400
// when only one is (an empty value counts as given), then each value must
// be a fleet identifier once trimmed (the gateway's first). The pair comes
// back trimmed.
core::Result<std::optional<tovrin::FleetContext>> validate_fleet_query(const std::optional<std::string>& gateway_id,
                                                                       const std::optional<std::string>& profile_name);

// The selection of one inventory request: a valid pair naming a reachable
// row that has that profile replaces the effective context; the default
// context stays. 404 for an unknown gateway or profile, 503 for an
// unreachable gateway (even one showing remembered profiles).
core::Result<void> select_fleet_context(tovrin::FleetSnapshot& snapshot, const std::optional<std::string>& gateway_id,
                                        const std::optional<std::string>& profile_name);

// For each unreachable row, in row order: its gateway's flows leave the
// table (the lock held for that alone), then their cancel is awaited, each
// gateway's sweep bounded by `sweep.deadline`. Nothing is reported.
boost::asio::awaitable<void> withdraw_unreachable_flows(const tovrin::FleetSnapshot& snapshot,
                                                        const FleetOauthParts& oauth,
                                                        mcp::McpOauthSweepSettings sweep);

// GET /api/fleet/inventory: the fan-out, the withdrawal, the selection.
boost::asio::awaitable<core::Result<tovrin::FleetSnapshot>> get_fleet_inventory(const FleetService& service,
                                                                                http::GatewayProfileQuery query);

}  // namespace ombrel::fleet
