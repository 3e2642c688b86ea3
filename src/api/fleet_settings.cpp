#include "api/fleet_settings.hpp"

namespace ombrel::api {

fleet::FleetSettings read_fleet_settings(double duration_scale) {
  return fleet::FleetSettings{fleet::FleetTimings::scaled(duration_scale), {}};
}

}  // namespace ombrel::api
