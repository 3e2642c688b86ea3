#pragma once

// Assembly of the one application served on the port: the route groups, the
// static web client fallback and the whole-application layers, in their
// fixed order.

#include "auth/auth_mode.hpp"
#include "http/router.hpp"

#include <string>
#include <vector>

namespace ombrel::api {

struct ApplicationConfig {
  auth::AuthMode auth_mode = auth::AuthMode::Password;
  // The built web client; resolved once, read at request time.
  std::string dist_dir;
};

// The browser origins the cross-origin policy lets call the API with
// credentials: the desktop shell's two web-view origins and its app scheme,
// plus the development server in the development-bypass mode only.
std::vector<std::string> cors_allowed_origins(auth::AuthMode mode);

// The main router: every guarded route of the service.
http::Router build_main_router();

// The public router: the routes reachable without a session.
http::Router build_public_router();

// Everything together: public and main routers merged, the static web client
// as the fallback, then the cross-origin policy and, outermost, the response
// redaction boundary.
http::Router build_application(const ApplicationConfig& config);

}  // namespace ombrel::api
