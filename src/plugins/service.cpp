#include "plugins/service.hpp"

#include "plugins/routes.hpp"

namespace ombrel::plugins {

PluginsService::PluginsService(const core::ServiceContext& context, std::shared_ptr<const tovrin::Layout> layout,
                               std::shared_ptr<const auth::AuthState> auth, tovrin::OpsBridgeOptions bridge_options,
                               double duration_scale)
    : context_(context),
      layout_(std::move(layout)),
      auth_(std::move(auth)),
      bridge_options_(bridge_options),
      runner_{&context_.clock, duration_scale} {}

void PluginsService::register_routes(http::RouteSets& routes) const {
  register_plugin_routes(routes.main, shared_from_this());
}

}  // namespace ombrel::plugins
