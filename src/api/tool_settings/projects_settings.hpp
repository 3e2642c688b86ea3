#pragma once

// The projects service's settings, read once at start-up: the gateway
// registry's place, the local dashboard URL, the gateways' RPC tokens, the
// proxy and trust settings of its WebSockets, the duration scale.

#include <string>
#include <vector>

#include "api/config.hpp"
#include "core/env/env_lookup.hpp"
#include "projects/service.hpp"

namespace ombrel::api {

projects::ProjectsSettings read_projects_settings(const core::EnvLookup& env, const std::vector<std::string>& names,
                                                  const ServiceConfig& config);

}  // namespace ombrel::api
