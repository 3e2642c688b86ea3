#include "fleet/service.hpp"

#include <utility>

#include "auth/state.hpp"
#include "fleet/routes.hpp"

namespace ombrel::fleet {

FleetTimings FleetTimings::scaled(double scale) {
  FleetTimings t;
  auto shrink = [scale](auto d) { return std::chrono::duration_cast<decltype(d)>(d * scale); };
  t.command_deadline = shrink(t.command_deadline);
  t.fanout_request = shrink(t.fanout_request);
  return t;
}

FleetService::FleetService(const core::ServiceContext& context, std::shared_ptr<tovrin::Platform> platform,
                           FleetOauthParts oauth, FleetSettings settings,
                           std::shared_ptr<const auth::AuthState> auth,
                           std::shared_ptr<approvals::Registry> approvals, BotChatStores bot_chat)
    : context_(context),
      platform_(std::move(platform)),
      oauth_(std::move(oauth)),
      settings_(std::move(settings)),
      auth_(std::move(auth)),
      approvals_(std::move(approvals)),
      bot_chat_(std::move(bot_chat)) {
  sweep_.clock = &context_.clock;
  sweep_.pool = &context_.blocking;
  warn_if_update_token_withheld(settings_.update, context_.diag);
}

void FleetService::register_routes(http::RouteSets& routes) const {
  fleet::register_routes(routes.main, shared_from_this());
}

const auth::AuthConfig* FleetService::auth_config() const { return auth_ ? &auth_->config : nullptr; }

void FleetService::stop() { deploy_helpers_->stop(); }

const std::string& FleetService::peer_agent_home() const { return platform_->layout().root(); }

tovrin::FanoutOptions FleetService::fanout_options() const {
  tovrin::FanoutOptions options;
  options.request_timeout = settings_.timings.fanout_request;
  options.command_deadline = settings_.timings.command_deadline;
  return options;
}

boost::asio::awaitable<tovrin::FleetSnapshot> FleetService::probe_fleet() const {
  co_return co_await tovrin::probe_all_gateways(platform_->gateway_inventory(), platform_->gateway_sources(),
                                                context_.clock, context_.blocking, fanout_options());
}

BotChatOpenContext FleetService::bot_chat_open_context() const {
  return {platform_->layout(), *bot_chat_.store, *bot_chat_.sessions, context_.blocking, context_.clock};
}

}  // namespace ombrel::fleet
