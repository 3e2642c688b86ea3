#include "fleet/routes.hpp"

#include <utility>

#include "fleet/inventory.hpp"
#include "fleet/service.hpp"
#include "fleet/update_observability.hpp"
#include "http/query.hpp"
#include "http/query_records.hpp"
#include "http/route_binder.hpp"
#include "json/codec.hpp"

namespace ombrel::fleet {

namespace {

boost::asio::awaitable<http::Reply> get_inventory(std::shared_ptr<const FleetService> service,
                                                  http::Request& request) {
  auto query = http::read_query<http::GatewayProfileQuery>(request);
  if (!query) co_return std::move(query.error());
  auto snapshot = co_await get_fleet_inventory(*service, std::move(*query));
  if (!snapshot) co_return http::error_response(snapshot.error());
  co_return http::json_reply(json::to_text(*snapshot));
}

boost::asio::awaitable<http::Reply> get_update_observability(std::shared_ptr<const FleetService> service,
                                                            http::Request& request) {
  auto query = http::read_query<http::GatewayProfileQuery>(request);
  if (!query) co_return std::move(query.error());
  auto reply = co_await get_fleet_update_observability(*service, std::move(*query));
  if (!reply) co_return http::error_response(reply.error());
  co_return http::json_reply(json::to_text(*reply));
}

}  // namespace

void register_routes(http::Router& router, std::shared_ptr<const FleetService> service) {
  const auto bind = http::route_binder(std::move(service));
  http::RouteTraits relayed;
  relayed.in_owner_broker_set = true;
  router.get("/api/fleet/inventory", bind(&get_inventory), relayed);
  router.get("/api/fleet/update-observability", bind(&get_update_observability));
}

}  // namespace ombrel::fleet
