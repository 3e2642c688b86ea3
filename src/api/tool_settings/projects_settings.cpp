#include "api/tool_settings/projects_settings.hpp"

#include "api/settings/http_settings.hpp"
#include "api/settings/tovrin_settings.hpp"

namespace ombrel::api {

projects::ProjectsSettings read_projects_settings(const core::EnvLookup& env, const std::vector<std::string>& names,
                                                  const ServiceConfig& config) {
  projects::ProjectsSettings settings;
  settings.registry_path = config.gateway_registry_path;
  settings.local_dashboard_url = read_local_dashboard_url(env);
  settings.tokens = read_gateway_tokens(env, names);
  settings.proxy = read_proxy_settings(env);
  settings.ca_file = read_tls_ca_file(env);
  settings.duration_scale = config.duration_scale;
  return settings;
}

}  // namespace ombrel::api
