#pragma once

// The MCP subsystem's service: what the MCP routes read (the inventory's
// fan-out sources), the command center's plan store and config writer, and
// the OAuth flows with their sweep. Built once at start-up.

#include "auth/sessions/session_routes.hpp"
#include "core/service_context.hpp"
#include "http/routing/route_sets.hpp"
#include "mcp/changes/config_edit.hpp"
#include "mcp/inventory/inventory.hpp"
#include "mcp/oauth/oauth_start.hpp"
#include "mcp/oauth/oauth_sweep.hpp"
#include "mcp/changes/plans.hpp"
#include "mcp/settings.hpp"
#include "tovrin/service.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace ombrel::mcp {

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

}  // namespace ombrel::mcp
