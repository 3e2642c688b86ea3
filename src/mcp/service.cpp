#include "mcp/service.hpp"

#include "mcp/oauth/oauth_routes.hpp"
#include "mcp/routes.hpp"

#include <utility>

namespace ombrel::mcp {

McpService::McpService(const core::ServiceContext& context, std::shared_ptr<tovrin::Platform> platform,
                       McpSettings settings, double duration_scale, McpOauthParts oauth)
    : context_(context),
      platform_(std::move(platform)),
      duration_scale_(duration_scale),
      timing_(McpCommandTiming::scaled(duration_scale)) {
  sources_.gateways = platform_->gateway_sources();
  sources_.last_known = &platform_->gateway_inventory();
  sources_.settings = std::move(settings);
  sources_.clock = &context_->clock;
  sources_.pool = &context_->blocking;
  if (oauth.flows && oauth.http) {
    auto engine = std::make_shared<McpOauthEngine>();
    engine->inventory = &sources_;
    engine->flows = std::move(oauth.flows);
    engine->http = std::move(oauth.http);
    engine->directory = std::move(oauth.directory);
    engine->public_url = std::move(oauth.public_url);
    engine->clock = &context_->clock;
    engine->pool = &context_->blocking;
    engine->sweep.clock = &context_->clock;
    engine->sweep.pool = &context_->blocking;
    oauth_ = std::move(engine);
  }
}

void McpService::register_routes(http::RouteSets& routes) const {
  mcp::register_routes(routes.main, shared_from_this());
  if (!oauth_) return;
  // The routes' copy keeps the service, whose sources it reads, alive.
  auto engine = std::make_shared<McpOauthEngine>(*oauth_);
  engine->inventory_owner = shared_from_this();
  register_mcp_oauth_routes(routes.main, std::move(engine));
}

void McpService::start(const boost::asio::any_io_executor& executor) {
  if (!oauth_) return;
  McpOauthSweepTaskSettings settings;
  settings.period = std::chrono::duration_cast<core::Clock::Duration>(
      std::chrono::duration<double>(static_cast<double>(kMcpOauthSweepInterval.count()) * duration_scale_));
  stop_sweep_ =
      spawn_mcp_oauth_sweep_task(executor, oauth_->flows, oauth_->http, oauth_->directory, *context_, settings);
}

void McpService::stop() {
  if (stop_sweep_) stop_sweep_();
}

auth::SignOutHook McpService::sign_out_hook() const {
  if (!oauth_) return {};
  return mcp_oauth_sign_out_hook(oauth_->flows, oauth_->http, oauth_->directory, *context_);
}

}  // namespace ombrel::mcp
