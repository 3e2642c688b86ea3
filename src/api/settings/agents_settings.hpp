#pragma once

// What the agent routes take from the environment, read once at start-up.

#include "agents/context.hpp"
#include "core/env/env_lookup.hpp"

namespace ombrel::api {

// The profile admin client's command line and the profile API's base URL,
// from `env` by the rules of tovrin::profile_api_target.
agents::AgentsSettings read_agents_settings(const core::EnvLookup& env);

}  // namespace ombrel::api
