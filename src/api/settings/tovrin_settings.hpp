#pragma once

// The platform's settings read from the environment, once, at start-up:
// where the platform keeps things (the layout), the desktop app's gateway
// registry, the local dashboard, the profile client's variables and the
// gateways' tokens. The platform's code applies its rules to the values;
// only these readers look at the environment.

#include <optional>
#include <string>
#include <vector>

#include "core/env/env_lookup.hpp"
#include "core/error.hpp"
#include "tovrin/gateways/gateways.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/agents/profile_admin.hpp"

namespace ombrel::api {

core::Result<tovrin::Layout> resolve_layout(const core::EnvLookup& env);

std::optional<std::string> read_gateway_registry_path(const core::EnvLookup& env, const tovrin::Layout& layout);

std::string read_local_dashboard_url(const core::EnvLookup& env);

tovrin::ProfileApiVariables read_profile_api_variables(const core::EnvLookup& env);

// The gateways' token variables among `names` (the environment's variable
// names, as process_environment_names() lists them), with their values.
tovrin::GatewayTokens read_gateway_tokens(const core::EnvLookup& env, const std::vector<std::string>& names);

// The names of the process's environment variables, in the order the
// environment holds them.
std::vector<std::string> process_environment_names();

}  // namespace ombrel::api
