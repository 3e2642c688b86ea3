#pragma once

// The fleet's settings, made once at start-up: its deadlines, shortened by
// the configuration's duration scale.

#include "fleet/service.hpp"

namespace ombrel::api {

fleet::FleetSettings read_fleet_settings(double duration_scale);

}  // namespace ombrel::api
