#include "support/api_router.hpp"

#include "api/modules.hpp"
#include "http/route_sets.hpp"

namespace ombrel::test {

ModuleRouters module_routers(const api::ApplicationConfig& config) {
  ModuleRouters routers;
  http::RouteSets sets{routers.main, routers.open, routers.owner_set};
  api::build_module_table(config).register_routes(sets);
  return routers;
}

}  // namespace ombrel::test
