#include "api/fleet_settings.hpp"

#include "core/env.hpp"

namespace ombrel::api {

fleet::FleetSettings read_fleet_settings(double duration_scale) {
  fleet::FleetSettings settings;
  settings.timings = fleet::FleetTimings::scaled(duration_scale);
  // The update reads keep their own fixed bounds, never scaled.
  settings.update = fleet::read_update_observability_settings(core::process_env());
  return settings;
}

}  // namespace ombrel::api
