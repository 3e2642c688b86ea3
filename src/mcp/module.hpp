#pragma once

// The MCP module: the inventory, the command center and the OAuth flows,
// with the sweep of flows left unfinished; the sweep ends once the listener
// has closed.

#include <utility>

#include "http/module.hpp"
#include "mcp/service.hpp"

namespace ombrel::mcp {

inline http::ModuleOf<McpService> mcp_module(const http::ModuleContext& context,
                                             std::shared_ptr<tovrin::Platform> platform,
                                             McpSettings settings, double duration_scale, McpOauthParts oauth) {
  auto service = std::make_shared<McpService>(context.service, std::move(platform), std::move(settings),
                                              duration_scale, std::move(oauth));
  http::Module m;
  m.name = "mcp";
  m.register_routes = [service](http::RouteSets& routes) { service->register_routes(routes); };
  m.start = [context, service]() -> core::Result<void> {
    service->start(context.next_executor());
    return {};
  };
  m.stop = [service] { service->stop(); };
  return {std::move(m), std::move(service)};
}

}  // namespace ombrel::mcp
