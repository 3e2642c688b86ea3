#pragma once

// The terminals module: the live terminals and their tab file. Saved before
// they stop, the terminals come back as restored tabs: while the listener is
// still open, before the server's stop closes their sockets.

#include "http/module.hpp"
#include "terminals/service.hpp"

namespace ombrel::terminals {

http::ModuleOf<TerminalService> terminals_module(const http::ModuleContext& context, TerminalSettings settings);

}  // namespace ombrel::terminals
