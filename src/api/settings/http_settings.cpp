#include "api/settings/http_settings.hpp"

#include "http/server/tls_settings.hpp"

namespace ombrel::api {

std::optional<std::string> read_tls_ca_file(const core::EnvLookup& env) {
  return http::tls_ca_file_setting(core::read_env_fields<http::TlsVariables>(env));
}

http::ProxySettings read_proxy_settings(const core::EnvLookup& env) {
  return http::proxy_settings_from(core::read_env_fields<http::ProxyVariables>(env));
}

}  // namespace ombrel::api
