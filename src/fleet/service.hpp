#pragma once

// The gateways-and-fleet subsystem's service, the one owner of what its
// routes share: the agent platform (its layout, where the gateways are
// registered, and the last inventory each gateway showed, which every
// fan-out of the process updates), the MCP OAuth flows a fleet read
// withdraws from unreachable gateways with the client that cancels them, and
// the fleet's deadlines. Built once at start-up; its settings are read then.
// Each request runs its own fan-out; nothing else is kept between requests.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

#include "core/service_context.hpp"
#include "fleet/inventory.hpp"
#include "http/route_sets.hpp"
#include "mcp/oauth/oauth_sweep.hpp"
#include "tovrin/gateways/gateway_fanout.hpp"
#include "tovrin/platform.hpp"

namespace ombrel::fleet {

struct FleetTimings {
  // One command of the platform's command-line tool.
  std::chrono::steady_clock::duration command_deadline = tovrin::kTovrinCliDeadline;
  // Each HTTP request of the gateway fan-out, connecting included.
  std::chrono::milliseconds fanout_request{std::chrono::seconds(10)};

  // Both shortened by OMBREL_TEST_DURATION_SCALE for black-box tests (a
  // number in (0, 1]; 1 leaves them as they are).
  static FleetTimings scaled(double scale);
};

struct FleetSettings {
  FleetTimings timings;
};

class FleetService : public std::enable_shared_from_this<FleetService> {
 public:
  // `platform` is required; `oauth` without a table withdraws nothing.
  FleetService(const core::ServiceContext& context, std::shared_ptr<tovrin::Platform> platform, FleetOauthParts oauth,
               FleetSettings settings);

  // GET /api/fleet/inventory on the main set (also served by the owner
  // broker's route set). The service must be held by a shared_ptr: the
  // routes keep it.
  void register_routes(http::RouteSets& routes) const;

  // What every fan-out of the fleet routes is bounded by.
  tovrin::FanoutOptions fanout_options() const;
  // One fan-out over every registered gateway, stamped on the context's
  // clock, updating the platform's last-known inventory.
  boost::asio::awaitable<tovrin::FleetSnapshot> probe_fleet() const;

  const FleetOauthParts& oauth() const { return oauth_; }
  // The bound of one gateway's flow withdrawal: the sweep's own two
  // seconds, not scaled.
  const mcp::McpOauthSweepSettings& sweep_settings() const { return sweep_; }
  const FleetTimings& timings() const { return settings_.timings; }
  const core::ServiceContext& context() const { return context_; }

 private:
  core::ServiceContext context_;
  std::shared_ptr<tovrin::Platform> platform_;
  FleetOauthParts oauth_;
  mcp::McpOauthSweepSettings sweep_;
  FleetSettings settings_;
};

}  // namespace ombrel::fleet
