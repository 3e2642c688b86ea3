#include "fleet/service.hpp"

#include <utility>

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
                           FleetOauthParts oauth, FleetSettings settings)
    : context_(context), platform_(std::move(platform)), oauth_(std::move(oauth)), settings_(settings) {
  sweep_.clock = &context_.clock;
  warn_if_update_token_withheld(settings_.update, context_.diag);
}

void FleetService::register_routes(http::RouteSets& routes) const {
  fleet::register_routes(routes.main, shared_from_this());
}

tovrin::FanoutOptions FleetService::fanout_options() const {
  tovrin::FanoutOptions options;
  options.request_timeout = settings_.timings.fanout_request;
  options.command_deadline = settings_.timings.command_deadline;
  return options;
}

boost::asio::awaitable<tovrin::FleetSnapshot> FleetService::probe_fleet() const {
  co_return co_await tovrin::probe_all_gateways(platform_->gateway_inventory(), platform_->gateway_sources(),
                                                context_.clock, fanout_options());
}

}  // namespace ombrel::fleet
