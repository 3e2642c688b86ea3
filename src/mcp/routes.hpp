#pragma once

// The MCP routes of the read-only inventory and the command center's two
// read-only routes, with the scope check every command-center route runs
// first. Each request runs its own fan-out; nothing is kept between requests.

#include "core/service_context.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "mcp/changes/config_edit.hpp"
#include "mcp/inventory/inventory.hpp"
#include "http/routing/route_sets.hpp"
#include "mcp/service.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace ombrel::http {
class Router;
}

namespace ombrel::mcp {

inline constexpr std::string_view kMcpInventoryContract = "ombrel.mcp.v1";
inline constexpr std::string_view kMcpCommandCenterContract = "ombrel.mcp.command-center.v2";
inline constexpr std::string_view kMcpScopeUnavailable = "MCP command scope is unavailable or does not match";
inline constexpr std::size_t kMaxMcpStatusEntries = 64;
inline constexpr std::uint64_t kMaxSchemaTokenEstimate = 100'000;


// Both identifiers through the fleet rule, gateway first; the trimmed values.
std::expected<records::GatewayProfileRef, http::ApiError> validated_mcp_scope(const std::string& gateway_id,
                                                                              const std::string& profile_name);

// One fan-out; any selection failure is 400 kMcpScopeUnavailable.
boost::asio::awaitable<std::expected<McpEffectiveContext, http::ApiError>> resolve_mcp_command_scope(
    const McpService& service, std::optional<std::string> gateway_id, std::optional<std::string> profile_name);

// The status reply's projection of one inventory (free JSON, sorted keys).
nlohmann::json mcp_status_reply(const records::GatewayProfileRef& scope, const McpInventoryReply& inventory);

// The capabilities reply for a resolved scope and the requested contract.
nlohmann::json mcp_capabilities_reply(const McpEffectiveContext& scope, const std::optional<std::string>& requested);

boost::asio::awaitable<http::Reply> get_mcp_inventory(std::shared_ptr<const McpService> service, http::Request& request);
boost::asio::awaitable<http::Reply> get_mcp_capabilities(std::shared_ptr<const McpService> service,
                                                        http::Request& request);
boost::asio::awaitable<http::Reply> get_mcp_status(std::shared_ptr<const McpService> service, http::Request& request);

// POST /api/mcp/plans: an import or deep link into a stored plan.
boost::asio::awaitable<http::Reply> create_mcp_plan(std::shared_ptr<const McpService> service, http::Request& request);
// POST /api/mcp/actions: consumes a plan and changes the profile's config.yaml.
boost::asio::awaitable<http::Reply> apply_mcp_action(std::shared_ptr<const McpService> service,
                                                     http::Request& request);

void register_routes(http::Router& router, std::shared_ptr<const McpService> service);

}  // namespace ombrel::mcp
