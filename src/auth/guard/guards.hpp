#pragma once

// Checks that sensitive handlers of other areas make at the top of their
// work, on top of the authentication and CSRF layers:
//
// require_same_origin accepts a request only when its Origin (or, without
// one, its Referer) is an allowed origin: compared whole (scheme, host and
// port), against the trusted origins of the configuration, the public URL's
// origin, each entry of OMBREL_DEPLOY_ALLOWED_HOSTS and the hosted
// deployment's host (OMBREL_HOSTED_HOST, none unless set), or the app origin "ombrel://app".
// The settings are those of the configuration, read once at start-up.
// require_gateway_admin adds the optional gateway token; normalize_platform_
// name checks a gateway platform name. A refusal is a kind (forbidden,
// unauthenticated, invalid_input) and a message that the handler answers
// through its routes' error table.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "auth/config/config.hpp"
#include "core/error.hpp"

namespace ombrel::http {
class Headers;
}

namespace ombrel::auth {

using GuardResult = core::Result<void>;

GuardResult require_same_origin(const AuthConfig& config, const http::Headers& headers, std::string_view label);
GuardResult require_gateway_admin(const AuthConfig& config, const http::Headers& headers);
core::Result<std::string> normalize_platform_name(std::string_view text);

// The origins require_same_origin accepts: the trusted origins and the
// configuration's same-origin extras, both read once at start-up.
http::OriginSet same_origin_allowed_origins(const AuthConfig& config);

// A host entry ("host", "host:port", "[v6]:port") without port, lower-cased;
// nothing when blank.
std::optional<std::string> normalize_host(std::string_view text);

}  // namespace ombrel::auth
