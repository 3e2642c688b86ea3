#pragma once

// The fleet's settings, made once at start-up: its deadlines, shortened by
// the configuration's duration scale; who may act as an approver; and what
// the gateway status route takes from the environment.

#include "approvals/approvers.hpp"
#include "core/env/env_lookup.hpp"
#include "fleet/service.hpp"

namespace ombrel::api {

fleet::FleetSettings read_fleet_settings(const core::EnvLookup& env, double duration_scale,
                                         approvals::ApproverPolicy approver);

// TOVRIN_PROFILE as given, TOVRIN_ROOT and HOME trimmed.
fleet::GatewayStatusSettings read_gateway_status_settings(const core::EnvLookup& env, double duration_scale);

// The peers' credential variables (TOVRIN_PEER_*_KEY) and OMBREL_TLS_CA_FILE
// (from `env`), the peer deadlines scaled.
fleet::PeerSettings read_peer_settings(const core::EnvLookup& env, double duration_scale);

}  // namespace ombrel::api
