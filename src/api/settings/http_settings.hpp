#pragma once

// The outgoing connections' settings read from the environment, once, at
// start-up: the TLS trust file and the proxy a provider dial follows.

#include <optional>
#include <string>

#include "core/env/env_lookup.hpp"
#include "http/websocket/provider_ws.hpp"

namespace ombrel::api {

// OMBREL_TLS_CA_FILE by http::tls_ca_file_setting's rules.
std::optional<std::string> read_tls_ca_file(const core::EnvLookup& env);

// https_proxy, HTTPS_PROXY, http_proxy, no_proxy and NO_PROXY by
// http::proxy_settings_from's rules.
http::ProxySettings read_proxy_settings(const core::EnvLookup& env);

}  // namespace ombrel::api
