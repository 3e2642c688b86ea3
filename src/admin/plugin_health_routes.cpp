#include "admin/plugin_health_routes.hpp"

#include <string_view>
#include <utility>

#include "admin/route_errors.hpp"
#include "auth/guard/guards.hpp"
#include "http/routing/route_binder.hpp"
#include "json/codec.hpp"
#include "plugins/health.hpp"

namespace ombrel::admin {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kAdminLabel = "Tovrin admin request";

using Handler = asio::awaitable<http::Reply> (*)(const AdminService&, http::Request&);

// Keeps the service alive for as long as the request runs.
asio::awaitable<http::Reply> call(std::shared_ptr<const AdminService> service, Handler handler,
                                  http::Request& request) {
  co_return co_await handler(*service, request);
}

// The origin check first: a refused request starts nothing.
asio::awaitable<http::Reply> plugin_health(const AdminService& service, http::Request& request, bool force) {
  if (auto same = auth::require_same_origin(service.auth_config(), request.headers, kAdminLabel); !same) {
    co_return kAdminErrors.reply(same.error());
  }
  auto report = co_await plugins::run_plugin_health(service.plugins(), force);
  co_return http::json_reply(json::to_text(report));
}

}  // namespace

asio::awaitable<http::Reply> get_plugin_health(const AdminService& service, http::Request& request) {
  co_return co_await plugin_health(service, request, false);
}

asio::awaitable<http::Reply> refresh_plugin_health(const AdminService& service, http::Request& request) {
  co_return co_await plugin_health(service, request, true);
}

void register_plugin_health_routes(http::Router& router, std::shared_ptr<const AdminService> service) {
  const auto bind = http::route_binder(std::move(service), &call);
  router.get("/api/tovrin/plugin-health", bind(&get_plugin_health));
  router.post("/api/tovrin/plugin-health", bind(&refresh_plugin_health));
}

}  // namespace ombrel::admin
