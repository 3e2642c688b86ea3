#include "api/settings/auth_settings.hpp"

#include <string>

#include "tovrin/layout.hpp"

namespace ombrel::api {

auth::AuthPlaces read_auth_places(const core::EnvLookup& env) {
  const std::string home = core::resolve_home_dir(env("HOME")).value_or(std::string());
  std::string agent_home = core::env_text_of(env("TOVRIN_HOME")).value_or(tovrin::platform_root_in(home));
  return auth::AuthPlaces{tovrin::ProfileHome(std::move(agent_home)).auth_log(), tovrin::private_data_dir_in(home)};
}

}  // namespace ombrel::api
