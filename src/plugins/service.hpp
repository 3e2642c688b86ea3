#pragma once

// The plugins subsystem's service: the installed platform's plugins, read
// through its own command line (the inventory, the search probe) and the ops
// bridge (each plugin's declared settings, and the save of one). It holds
// where the platform lives, the authentication settings the same-origin
// guard reads, the bridge's options and the duration scale; nothing is
// cached, every request asks the platform afresh.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>

#include "auth/state.hpp"
#include "core/service_context.hpp"
#include "http/routing/route_sets.hpp"
#include "plugins/doctor/doctor_run.hpp"
#include "plugins/runners.hpp"
#include "records/administration.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/runners/ops_bridge.hpp"

namespace ombrel::plugins {

class PluginsService : public std::enable_shared_from_this<PluginsService> {
 public:
  // `duration_scale` (OMBREL_TEST_DURATION_SCALE) shortens the plugin
  // commands' deadlines.
  PluginsService(const core::ServiceContext& context, std::shared_ptr<const tovrin::Layout> layout,
                 std::shared_ptr<const auth::AuthState> auth, tovrin::OpsBridgeOptions bridge_options,
                 double duration_scale, DoctorSettings doctor = {});

  // GET /api/plugins/control and POST /api/plugins/control/settings on the
  // main set. The service must be held by a shared_ptr: the routes keep it.
  void register_routes(http::RouteSets& routes) const;

  core::Clock& clock() const { return context_.clock; }
  const tovrin::Layout& layout() const { return *layout_; }
  const auth::AuthConfig& auth_config() const { return auth_->config; }
  const tovrin::OpsBridgeOptions& bridge_options() const { return bridge_options_; }
  const PluginRunner& runner() const { return runner_; }

  // --- The plugin doctor's health report (doctor_run.hpp, health.hpp). ---
  // Nothing is kept between starts: the cache is empty, no run is in
  // progress and the last run ended at second 0.
  const DoctorSettings& doctor_settings() const { return doctor_; }
  core::BlockingPool& blocking_pool() const { return context_.blocking; }
  double duration_scale() const { return runner_.duration_scale; }
  // A copy of the cached report; the lock is held only while copying.
  std::optional<records::PluginHealthReport> cached_health_report() const;
  // The end of a doctor run, in this order: the report stored, the end time
  // (Unix seconds of the clock) set, the in-progress flag cleared, so that a
  // request that sees the flag clear also sees the report.
  void finish_health_run(records::PluginHealthReport report);
  // The end of a run that could not store a report: the end time and the
  // flag alone.
  void end_health_run() noexcept;
  // Set by the one request that starts a run, cleared by the run's end.
  std::atomic<bool>& health_refresh_in_progress() const { return health_in_progress_; }
  std::uint64_t health_last_run_secs() const { return health_last_run_secs_.load(); }

 private:
  core::ServiceContext context_;
  std::shared_ptr<const tovrin::Layout> layout_;
  std::shared_ptr<const auth::AuthState> auth_;
  tovrin::OpsBridgeOptions bridge_options_;
  PluginRunner runner_;
  // The plugin doctor's state.
  DoctorSettings doctor_;
  mutable std::shared_mutex health_mutex_;
  std::optional<records::PluginHealthReport> health_cache_;
  mutable std::atomic<bool> health_in_progress_{false};
  std::atomic<std::uint64_t> health_last_run_secs_{0};
};

}  // namespace ombrel::plugins
