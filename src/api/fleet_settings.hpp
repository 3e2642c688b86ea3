#pragma once

// The fleet's settings, made once at start-up: its deadlines, shortened by
// the configuration's duration scale.

#include "fleet/service.hpp"

namespace ombrel::api {

fleet::FleetSettings read_fleet_settings(double duration_scale);

// The peers' credential variables (TOVRIN_PEER_*_KEY) and OMBREL_TLS_CA_FILE
// from the process environment, the peer deadlines scaled.
fleet::PeerSettings read_peer_settings(double duration_scale);

}  // namespace ombrel::api
