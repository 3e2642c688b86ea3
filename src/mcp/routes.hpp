#pragma once

// The MCP routes of the read-only inventory and the command center's two
// read-only routes, with the scope check every command-center route runs
// first. Each request runs its own fan-out; nothing is kept between requests.

#include "core/service_context.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "mcp/config_edit.hpp"
#include "mcp/inventory.hpp"
#include "http/route_sets.hpp"
#include "mcp/oauth/oauth_start.hpp"
#include "mcp/oauth/oauth_sweep.hpp"
#include "mcp/plans.hpp"
#include "tovrin/platform.hpp"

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

// The command center's waits; OMBREL_TEST_DURATION_SCALE shortens them in
// black-box tests.
struct McpCommandTiming {
  std::chrono::steady_clock::duration plan_life = kMcpPlanLife;
  McpFileLockTiming file_lock;

  static McpCommandTiming scaled(double scale);
};

// The OAuth flows of MCP servers: the flow table (shared with sign-out),
// the one gateway client, where gateway tokens come from and the address
// the callbacks come back to.
struct McpOauthParts {
  std::shared_ptr<McpOauthFlowTable> flows;
  std::shared_ptr<const McpOauthHttpClient> http;
  McpOauthGatewayDirectory directory;
  std::string public_url;
};

// What the MCP routes read, the command center's plan store and config
// writer, and the OAuth flows with their sweep; built once at start-up.
class McpService : public std::enable_shared_from_this<McpService> {
 public:
  // `sources.last_known`, `sources.clock` and `sources.pool` must outlive the
  // service.
  explicit McpService(McpInventorySources sources, McpCommandTiming timing = {})
      : sources_(std::move(sources)), timing_(timing) {}
  // The platform's fan-out sources and last-known inventory, the context's
  // clock; holds the platform. The command center's waits and the flows'
  // sweep period are scaled by `duration_scale`. Without a flow table or a
  // client the OAuth routes are absent.
  McpService(const core::ServiceContext& context, std::shared_ptr<tovrin::Platform> platform, McpSettings settings,
             double duration_scale, McpOauthParts oauth);

  // The inventory and command-center routes, and the OAuth routes, on the
  // main router. The service must be held by a shared_ptr: the routes keep it.
  void register_routes(http::RouteSets& routes) const;
  // Starts the sweep of expired OAuth flows on `executor`.
  void start(const boost::asio::any_io_executor& executor);
  // Ends the sweep (once the listener has closed); returns at once.
  void stop();
  // Cancels the caller's OAuth flows at sign-out.
  auth::SignOutHook sign_out_hook() const;

  const McpInventorySources& sources() const { return sources_; }
  const McpCommandTiming& timing() const { return timing_; }
  McpPlanStore& plans() const { return *plans_; }
  McpConfigWriter& config_writer() const { return *writer_; }

 private:
  std::optional<core::ServiceContext> context_;
  std::shared_ptr<tovrin::Platform> platform_;
  double duration_scale_ = 1.0;
  // Null without the OAuth flows.
  std::shared_ptr<const McpOauthEngine> oauth_;
  McpInventorySources sources_;
  McpCommandTiming timing_;
  std::shared_ptr<McpPlanStore> plans_ = std::make_shared<McpPlanStore>();
  std::shared_ptr<McpConfigWriter> writer_ = std::make_shared<McpConfigWriter>();
  // Ends the sweep start() began; empty before.
  McpOauthSweepStop stop_sweep_;
};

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
