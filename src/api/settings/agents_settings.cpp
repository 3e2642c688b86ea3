#include "api/settings/agents_settings.hpp"

#include "api/settings/tovrin_settings.hpp"
#include "tovrin/agents/profile_admin.hpp"

namespace ombrel::api {

agents::AgentsSettings read_agents_settings(const core::EnvLookup& env) {
  const auto client = tovrin::profile_api_client(read_profile_api_variables(env));
  return agents::AgentsSettings{client->cli, client->base_url};
}

}  // namespace ombrel::api
