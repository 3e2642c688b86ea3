#include "api/fleet_settings.hpp"

namespace ombrel::api {

fleet::FleetSettings read_fleet_settings(double duration_scale) {
  fleet::FleetSettings settings;
  settings.timings = fleet::FleetTimings::scaled(duration_scale);
  return settings;
}

}  // namespace ombrel::api
