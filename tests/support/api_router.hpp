#pragma once

// The routers the service's module table registers, without the layers the
// application puts around them: what the route listings and the checks over
// every route read. The table is built from `config` and dropped once its
// routes are registered, as nothing is started.

#include "api/application.hpp"
#include "http/router.hpp"

namespace ombrel::test {

struct ModuleRouters {
  http::Router main;       // every guarded route
  http::Router open;       // the routes reachable without a session
  http::Router owner_set;  // the owner broker's own routes
};

ModuleRouters module_routers(const api::ApplicationConfig& config);

}  // namespace ombrel::test
