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

#include "approvals/approvers.hpp"
#include "core/service_context.hpp"
#include "fleet/bot_chat/bot_chat.hpp"
#include "fleet/deploy/deploy.hpp"
#include "fleet/deploy/deploy_helpers.hpp"
#include "fleet/gateway/gateway_status.hpp"
#include "fleet/inventory.hpp"
#include "fleet/pressure.hpp"
#include "fleet/peers/peer_settings.hpp"
#include "fleet/updates/update_observability.hpp"
#include "http/routing/route_sets.hpp"
#include "mcp/oauth/oauth_sweep.hpp"
#include "tovrin/gateways/gateway_fanout.hpp"
#include "tovrin/service.hpp"

namespace ombrel::auth {
struct AuthConfig;
struct AuthState;
}  // namespace ombrel::auth
namespace ombrel::approvals {
struct Registry;
}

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
  // Who may see the gateway's status and run the gateway commands, on top
  // of the gateway admin guard.
  approvals::ApproverPolicy approver{};
  GatewayStatusSettings gateway_status{};
  // The host pressure route: the build's switch and the dashboard's fixed
  // address, never scaled.
  PressureSettings pressure{};
  // The deploy routes: off in the running service.
  DeploySettings deploy{};
  // How peers are reached and where their credentials are.
  PeerSettings peers{};
  // The update evidence reads: this device's dashboard and its read token.
  UpdateObservabilitySettings update{};
};

// What Bot Chat works on besides the platform: the store its opens commit
// to and the directory reads, and the session caches an open clears (with
// the profile routes its import reads). Without both the Bot Chat routes
// are absent.
struct BotChatStores {
  std::shared_ptr<store::StoreService> store;
  std::shared_ptr<sessions::SessionsService> sessions;
};

class FleetService : public std::enable_shared_from_this<FleetService> {
 public:
  // `platform` is required; `oauth` without a table withdraws nothing;
  // without `auth` the gateway command routes refuse with 503; without
  // `approvals` (the registry the chat runs ask through) no approval is ever
  // pending; without the Bot Chat stores the Bot Chat routes are not served.
  FleetService(const core::ServiceContext& context, std::shared_ptr<tovrin::Platform> platform, FleetOauthParts oauth,
               FleetSettings settings, std::shared_ptr<const auth::AuthState> auth = {},
               std::shared_ptr<approvals::Registry> approvals = nullptr, BotChatStores bot_chat = {});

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
  const PressureSettings& pressure_settings() const { return settings_.pressure; }
  const DeploySettings& deploy_settings() const { return settings_.deploy; }
  // Reaps the deploy helpers the deploy route started.
  DeployHelperWaiter& deploy_helpers() const { return *deploy_helpers_; }

  // Ends the deploy helpers still running.
  void stop();

  const FleetSettings& settings() const { return settings_; }
  const tovrin::Layout& layout() const { return platform_->layout(); }
  const std::shared_ptr<approvals::Registry>& approval_registry() const { return approvals_; }
  const PeerSettings& peer_settings() const { return settings_.peers; }
  // The platform's root home: the peer registry and credentials are read
  // there, whatever profile a request names.
  const std::string& peer_agent_home() const;
  const UpdateObservabilitySettings& update_settings() const { return settings_.update; }
  // Where the gateways are registered and this device's platform lives.
  tovrin::GatewaySources gateway_sources() const { return platform_->gateway_sources(); }
  const core::ServiceContext& context() const { return context_; }
  // What the gateway command routes' guard reads; null when none was given.
  const auth::AuthConfig* auth_config() const;
  const approvals::ApproverPolicy& approver() const { return settings_.approver; }
  const BotChatStores& bot_chat_stores() const { return bot_chat_; }
  // What a Bot Chat open works with; only with both stores.
  BotChatOpenContext bot_chat_open_context() const;

 private:
  core::ServiceContext context_;
  std::shared_ptr<tovrin::Platform> platform_;
  FleetOauthParts oauth_;
  mcp::McpOauthSweepSettings sweep_;
  FleetSettings settings_;
  std::shared_ptr<const auth::AuthState> auth_;
  std::shared_ptr<approvals::Registry> approvals_;
  std::shared_ptr<DeployHelperWaiter> deploy_helpers_ = std::make_shared<DeployHelperWaiter>();
  BotChatStores bot_chat_;
};

}  // namespace ombrel::fleet
