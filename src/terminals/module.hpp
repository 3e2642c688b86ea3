#pragma once

// The terminals module: the live terminals and their tab file. Saved before
// they stop, the terminals come back as restored tabs: while the listener is
// still open, before the server's stop closes their sockets.

#include <utility>

#include "http/module.hpp"
#include "terminals/service.hpp"

namespace ombrel::terminals {

inline http::ModuleOf<TerminalService> terminals_module(const http::ModuleContext& context, TerminalSettings settings) {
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
