#include "api/fleet_settings.hpp"

#include "api/http_settings.hpp"
#include "core/env.hpp"

namespace ombrel::api {

fleet::FleetSettings read_fleet_settings(double duration_scale) {
  return fleet::FleetSettings{fleet::FleetTimings::scaled(duration_scale), read_peer_settings(duration_scale)};
}

fleet::PeerSettings read_peer_settings(double duration_scale) {
  fleet::PeerSettings peers;
  peers.credential_variables = core::env_matching(fleet::kPeerCredentialPrefix, fleet::kPeerCredentialSuffix);
  peers.ca_file = read_tls_ca_file(core::process_env());
  peers.scale_deadlines(duration_scale);
  return peers;
}

}  // namespace ombrel::api
