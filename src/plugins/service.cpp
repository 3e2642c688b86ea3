#include "plugins/service.hpp"

#include <mutex>

#include "plugins/doctor/doctor_report.hpp"
#include "plugins/routes.hpp"

namespace ombrel::plugins {

PluginsService::PluginsService(const core::ServiceContext& context, std::shared_ptr<const tovrin::Layout> layout,
                               std::shared_ptr<const auth::AuthState> auth, tovrin::OpsBridgeOptions bridge_options,
                               double duration_scale, DoctorSettings doctor)
    : context_(context),
      layout_(std::move(layout)),
      auth_(std::move(auth)),
      bridge_options_(bridge_options),
      runner_{&context_.clock, duration_scale},
      doctor_(std::move(doctor)) {}

void PluginsService::register_routes(http::RouteSets& routes) const {
  register_plugin_routes(routes.main, shared_from_this());
}

std::optional<records::PluginHealthReport> PluginsService::cached_health_report() const {
  std::shared_lock lock(health_mutex_);
  return health_cache_;
}

void PluginsService::finish_health_run(records::PluginHealthReport report) {
  {
    std::unique_lock lock(health_mutex_);
    health_cache_ = std::move(report);
  }
  end_health_run();
}

void PluginsService::end_health_run() noexcept {
  health_last_run_secs_.store(unix_seconds(context_.clock.wall_now()));
  health_in_progress_.store(false);
}

}  // namespace ombrel::plugins
