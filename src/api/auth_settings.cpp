#include "api/auth_settings.hpp"

#include <string>

#include "tovrin/layout.hpp"

namespace ombrel::api {

auth::AuthPlaces read_auth_places(const core::EnvLookup& env) {
  const std::string home = core::resolve_home_dir(env("HOME")).value_or(std::string());
  return auth::AuthPlaces{tovrin::platform_root_in(home), tovrin::private_data_dir_in(home)};
}

}  // namespace ombrel::api
