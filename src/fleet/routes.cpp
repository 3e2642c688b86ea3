#include "fleet/routes.hpp"

#include <utility>

#include "fleet/bot_chat/bot_chat_routes.hpp"
#include "fleet/deploy_routes.hpp"
#include "fleet/gateway_command_routes.hpp"
#include "fleet/gateway/gateway_status.hpp"
#include "fleet/inventory.hpp"
#include "fleet/pressure.hpp"
#include "fleet/peers/peer_routes.hpp"
#include "fleet/route_errors.hpp"
#include "fleet/service.hpp"
#include "fleet/updates/update_observability.hpp"
#include "http/url/query.hpp"
#include "http/url/query_records.hpp"
#include "http/routing/route_binder.hpp"
#include "json/codec.hpp"

namespace ombrel::fleet {

namespace {

boost::asio::awaitable<http::Reply> get_inventory(std::shared_ptr<const FleetService> service,
                                                  http::Request& request) {
  auto query = http::read_query<http::GatewayProfileQuery>(request);
  if (!query) co_return std::move(query.error());
  auto snapshot = co_await get_fleet_inventory(*service, std::move(*query));
  if (!snapshot) co_return kFleetErrors.reply(snapshot.error());
  co_return http::json_reply(json::to_text(*snapshot));
}

// Host pressure and the deploy routes.

boost::asio::awaitable<http::Reply> get_pressure(std::shared_ptr<const FleetService> service, http::Request&) {
  auto snapshot = co_await get_system_pressure(service->pressure_settings(), service->context().clock);
  co_return http::json_reply(json::to_text(snapshot));
}

boost::asio::awaitable<http::Reply> get_deploy_status(std::shared_ptr<const FleetService> service, http::Request&) {
  co_return co_await get_ombrel_deploy_status(service->deploy_settings(), service->context().blocking);
}

boost::asio::awaitable<http::Reply> post_deploy(std::shared_ptr<const FleetService> service, http::Request& request) {
  co_return co_await start_ombrel_deploy(service->deploy_settings(), service->deploy_helpers(), request);
}

boost::asio::awaitable<http::Reply> get_status(std::shared_ptr<const FleetService> service, http::Request& request) {
  const auto* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::error_response(401, "authentication required");
  auto status = co_await get_gateway_status(*service, *caller);
  if (!status) co_return kFleetErrors.reply(status.error());
  co_return http::json_reply(json::to_text(*status));
}

boost::asio::awaitable<http::Reply> get_update_observability(std::shared_ptr<const FleetService> service,
                                                            http::Request& request) {
  auto query = http::read_query<http::GatewayProfileQuery>(request);
  if (!query) co_return std::move(query.error());
  auto reply = co_await get_fleet_update_observability(*service, std::move(*query));
  if (!reply) co_return kFleetErrors.reply(reply.error());
  co_return http::json_reply(json::to_text(*reply));
}

}  // namespace

void register_routes(http::Router& router, std::shared_ptr<const FleetService> service) {
  register_peer_routes(router, service);
  register_bot_chat_routes(router, service);
  const auto bind = http::route_binder(std::move(service));
  http::RouteTraits relayed;
  relayed.in_owner_broker_set = true;
  router.get("/api/fleet/inventory", bind(&get_inventory), relayed);
  router.get("/api/fleet/update-observability", bind(&get_update_observability));
  router.get("/api/gateway/status", bind(&get_status));

  // The gateway command routes: each handler calls the gateway admin guard
  // and the approver check itself.
  router.post("/api/gateway/action", bind(&run_gateway_action));
  router.post("/api/gateway/pairing/approve", bind(&approve_gateway_pairing));
  router.post("/api/gateway/pairing/revoke", bind(&revoke_gateway_pairing));
  router.post("/api/gateway/pairing/clear-pending", bind(&clear_pending_gateway_pairings));
  router.post("/api/gateway/approvals/resolve", bind(&resolve_gateway_approval));
  router.get("/api/system/pressure", bind(&get_pressure));
  router.get("/api/deploy/ombrel/status", bind(&get_deploy_status));
  router.post("/api/deploy/ombrel", bind(&post_deploy));
}

}  // namespace ombrel::fleet
