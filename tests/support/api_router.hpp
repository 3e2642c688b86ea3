#pragma once

// The routers a module table registers, without the layers the application
// puts around them: what the route listings and the checks over every route
// read. Nothing is started.

#include "api/module_table.hpp"
#include "http/routing/router.hpp"

namespace ombrel::test {

struct ModuleRouters {
  http::Router main;       // every guarded route
  http::Router open;       // the routes reachable without a session
  http::Router owner_set;  // the owner broker's own routes
};

ModuleRouters module_routers(const api::ModuleTable& modules);

}  // namespace ombrel::test
