#include "api/application.hpp"

#include "api/public_routes.hpp"
#include "api/settings.hpp"
#include "http/cors.hpp"
#include "http/static_files.hpp"
#include "redaction/middleware.hpp"

#include <utility>

namespace ombrel::api {

std::vector<std::string> cors_allowed_origins(auth::AuthMode mode) {
  std::vector<std::string> origins;
  for (auto& origin : desktop_webview_origins()) origins.push_back(std::move(origin));
  origins.emplace_back(http::kAppOrigin);
  if (mode == auth::AuthMode::DevBypass) origins.emplace_back(kDevServerOrigin);
  return origins;
}

http::Router build_main_router() {
  // Guarded routes join here as their subsystems land, each behind the route
  // layers (authentication, CSRF, audit, account gate).
  return http::Router();
}

http::Router build_public_router() {
  http::Router router;
  register_core_public_routes(router);
  return router;
}

http::Router build_application(const ApplicationConfig& config) {
  http::Router main = build_main_router();
  main.fallback(http::static_files(config.dist_dir));

  http::Router app = build_public_router();
  app.merge(std::move(main));
  app.layer(http::cors_layer(http::CorsPolicy{cors_allowed_origins(config.auth_mode)}));
  app.layer(redaction::redaction_boundary_middleware());
  return app;
}

}  // namespace ombrel::api
