#include "api/settings/agents_settings.hpp"

#include "api/settings/tovrin_settings.hpp"
#include "tovrin/agents/profile_admin.hpp"

#include <utility>

namespace ombrel::api {

agents::AgentsSettings read_agents_settings(const core::EnvLookup& env) {
  auto target = tovrin::profile_api_target(read_profile_api_variables(env));
  return agents::AgentsSettings{std::move(target.cli), std::move(target.base_url)};
}

}  // namespace ombrel::api
