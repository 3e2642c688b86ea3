#include "api/settings/tovrin_settings.hpp"

#include <unistd.h>

#include <cstring>

namespace ombrel::api {

core::Result<tovrin::Layout> resolve_layout(const core::EnvLookup& env) {
  return tovrin::Layout::resolve(core::read_env_fields<tovrin::LayoutVariables>(env));
}

std::optional<std::string> read_gateway_registry_path(const core::EnvLookup& env, const tovrin::Layout& layout) {
  return tovrin::gateway_registry_path(env ? env(tovrin::kDesktopUserDataDirVariable) : std::nullopt, layout);
}

std::string read_local_dashboard_url(const core::EnvLookup& env) {
  return tovrin::resolve_local_dashboard_url(core::read_env_fields<tovrin::DashboardVariables>(env));
}

tovrin::ProfileApiVariables read_profile_api_variables(const core::EnvLookup& env) {
  return core::read_env_fields<tovrin::ProfileApiVariables>(env);
}

tovrin::GatewayTokens read_gateway_tokens(const core::EnvLookup& env, const std::vector<std::string>& names) {
  tovrin::GatewayTokens tokens;
  if (!env) return tokens;
  for (const std::string& name : names) {
    if (!tovrin::is_gateway_token_variable(name)) continue;
    if (auto value = env(name.c_str())) tokens.values.insert_or_assign(name, std::move(*value));
  }
  return tokens;
}

std::vector<std::string> process_environment_names() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* equals = std::strchr(*entry, '=');
    names.emplace_back(*entry, equals != nullptr ? static_cast<std::size_t>(equals - *entry) : std::strlen(*entry));
  }
  return names;
}

}  // namespace ombrel::api
