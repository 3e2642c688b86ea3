#include "api/fleet_settings.hpp"

#include "api/tovrin_settings.hpp"
#include "core/env.hpp"

namespace ombrel::api {

fleet::FleetSettings read_fleet_settings(double duration_scale) {
  fleet::FleetSettings settings;
  settings.timings = fleet::FleetTimings::scaled(duration_scale);
  // The update reads keep their own fixed bounds, never scaled.
  const core::EnvLookup env = core::process_env();
  settings.update.local_dashboard_url = read_local_dashboard_url(env);
  settings.update.read_token = fleet::load_update_read_token(env(fleet::kUpdateReadTokenVariable));
  return settings;
}

}  // namespace ombrel::api
