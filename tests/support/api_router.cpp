#include "support/api_router.hpp"

#include "http/routing/route_sets.hpp"

namespace ombrel::test {

ModuleRouters module_routers(const api::ModuleTable& modules) {
  ModuleRouters routers;
  http::RouteSets sets{routers.main, routers.open, routers.owner_set};
  modules.register_routes(sets);
  return routers;
}

}  // namespace ombrel::test
