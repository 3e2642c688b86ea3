#include "api/tool_settings/fleet_settings.hpp"

#include <utility>

#include "api/settings/http_settings.hpp"
#include "api/settings/tovrin_settings.hpp"
#include "core/env/env.hpp"

namespace ombrel::api {

fleet::FleetSettings read_fleet_settings(const core::EnvLookup& env, double duration_scale,
                                         approvals::ApproverPolicy approver) {
  fleet::FleetSettings settings;
  settings.timings = fleet::FleetTimings::scaled(duration_scale);
  settings.approver = std::move(approver);
  settings.gateway_status = read_gateway_status_settings(env, duration_scale);
  settings.peers = read_peer_settings(env, duration_scale);
  // The update reads keep their own fixed bounds, never scaled.
  if (env) {
    settings.update.local_dashboard_url = read_local_dashboard_url(env);
    settings.update.read_token = fleet::load_update_read_token(env(fleet::kUpdateReadTokenVariable));
  }
  return settings;
}

fleet::GatewayStatusSettings read_gateway_status_settings(const core::EnvLookup& env, double duration_scale) {
  fleet::GatewayStatusSettings settings;
  if (!env) return settings;
  settings.tovrin_profile = core::env_text_of(env("TOVRIN_PROFILE"));
  settings.tovrin_root = core::env_text_of(env("TOVRIN_ROOT"), {.trim = true, .empty_is_unset = true});
  settings.home = core::env_text_of(env("HOME"), {.trim = true});
  settings.approval_probe_limit = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      settings.approval_probe_limit * duration_scale);
  return settings;
}

fleet::PeerSettings read_peer_settings(const core::EnvLookup& env, double duration_scale) {
  fleet::PeerSettings peers;
  // The credential variables are found by name in the process's own
  // environment: a lookup by name cannot list them.
  peers.credential_variables = core::env_matching(fleet::kPeerCredentialPrefix, fleet::kPeerCredentialSuffix);
  if (env) peers.ca_file = read_tls_ca_file(env);
  peers.scale_deadlines(duration_scale);
  return peers;
}

}  // namespace ombrel::api
