#include "terminals/service.hpp"

#include "core/runtime/background.hpp"
#include "terminals/maintenance.hpp"
#include "terminals/routes.hpp"

namespace ombrel::terminals {

void TerminalService::register_routes(http::RouteSets& routes) {
  terminals::register_routes(routes.main, shared_from_this());
}

void TerminalService::start(const boost::asio::any_io_executor& executor) {
  core::spawn_background(executor, "terminal-maintenance",
                         [service = shared_from_this()] { return terminal_tab_maintenance_task(service); });
}

void TerminalService::closing() { close_terminals_on_shutdown(*this); }

}  // namespace ombrel::terminals
