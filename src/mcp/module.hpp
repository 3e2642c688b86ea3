#pragma once

// The MCP module: the inventory, the command center and the OAuth flows,
// with the sweep of flows left unfinished; the sweep ends once the listener
// has closed.

#include "http/module.hpp"
#include "mcp/service.hpp"

namespace ombrel::mcp {

http::ModuleOf<McpService> mcp_module(const http::ModuleContext& context, std::shared_ptr<tovrin::Platform> platform,
                                      McpSettings settings, double duration_scale, McpOauthParts oauth);

}  // namespace ombrel::mcp
