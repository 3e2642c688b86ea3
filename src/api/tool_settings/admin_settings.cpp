#include "api/tool_settings/admin_settings.hpp"

#include <string>
#include <string_view>

#include "records/administration.hpp"

namespace ombrel::api {

admin::AdminSettings read_admin_settings(const core::EnvLookup& env) {
  admin::AdminSettings settings;
  if (!env) return settings;
  settings.tovrin_profile = env("TOVRIN_PROFILE");
  for (std::string_view key : records::kEnvHealthKeys) {
    if (env(std::string(key).c_str())) settings.provider_keys_set.emplace_back(key);
  }
  return settings;
}

}  // namespace ombrel::api
