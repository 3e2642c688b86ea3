#include "terminals/module.hpp"

#include <utility>

namespace ombrel::terminals {

http::ModuleOf<TerminalService> terminals_module(const http::ModuleContext& context, TerminalSettings settings) {
  auto service = std::make_shared<TerminalService>(context.service, std::move(settings));
  http::Module m;
  m.name = "terminals";
  m.register_routes = [service](http::RouteSets& routes) { service->register_routes(routes); };
  m.start = [context, service]() -> core::Result<void> {
    service->start(context.next_executor());
    return {};
  };
  m.closing = [service] { service->closing(); };
  return {std::move(m), std::move(service)};
}

}  // namespace ombrel::terminals
