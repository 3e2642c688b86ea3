#include "admin/admin_page_routes.hpp"

#include "admin/admin_actions.hpp"
#include "admin/admin_overview.hpp"
#include "admin/admin_status.hpp"
#include "admin/cli_parity.hpp"
#include "http/route_binder.hpp"

namespace ombrel::admin {

namespace asio = boost::asio;

namespace {

using Handler = asio::awaitable<http::Reply> (*)(AdminPagesState&, http::Request&);

// Keeps the state alive for as long as the request runs.
asio::awaitable<http::Reply> call(std::shared_ptr<AdminPagesState> state, Handler handler, http::Request& request) {
  co_return co_await handler(*state, request);
}

}  // namespace

void register_admin_page_routes(http::Router& router, std::shared_ptr<AdminPagesState> state) {
  const auto bind = http::route_binder(state, &call);
  router.get("/api/tovrin/admin-status", bind(&get_agent_admin_status));
  router.get("/api/tovrin/admin", bind(&get_agent_admin_overview));
  router.get("/api/admin/cli-parity", bind(&get_cli_parity_inventory));
  router.post("/api/tovrin/curator/action", bind(&run_curator_action));
  router.post("/api/tovrin/admin/operation-action", bind(&run_admin_operation_action));
}

}  // namespace ombrel::admin
