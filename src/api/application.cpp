#include "api/application.hpp"

#include "api/module_table.hpp"

#include "api/owner_route_set.hpp"
#include "auth/guard/middleware.hpp"
#include "brokers/account/account_gate.hpp"
#include "core/service_context.hpp"
#include "http/server/address_settings.hpp"
#include "http/routing/cors.hpp"
#include "http/redaction/redaction_boundary.hpp"
#include "http/server/static_files.hpp"

#include <boost/asio/awaitable.hpp>

#include <algorithm>

#include <stdexcept>
#include <utility>

namespace ombrel::api {

namespace asio = boost::asio;

namespace {

asio::awaitable<http::Reply> get_account_mode(http::Request&) {
  http::Reply reply = http::json_reply(R"({"mode":"local"})");
  reply.headers.set("cache-control", "no-store");
  co_return reply;
}

// Account mode: every API path is a route, so that whatever no handler
// serves still meets the gate, and the gate goes on innermost; it answers
// GET /api/account-mode itself and the catch-alls only if passed by.
void install_account_gate(http::Router& main, const ApplicationConfig& config) {
  main.get("/api/account-mode", &brokers::account_gate_unavailable);
  // The voice transport is relayed, and the CSRF layer gives it the trusted-
  // origin marker the gate asks for only on a route with the transport's
  // traits: while no voice route of this instance serves the path, its
  // catch-all answer carries them.
  const auto served = main.routes();
  const std::pair<std::string, std::string> transport("GET", auth::kVoiceTransportRoute);
  if (std::find(served.begin(), served.end(), transport) == served.end()) {
    main.get(auth::kVoiceTransportRoute, &brokers::account_gate_unavailable, auth::kVoiceTransportRouteTraits);
  }
  main.any("/api", &brokers::account_gate_unavailable);
  main.any("/api/*path", &brokers::account_gate_unavailable);
  std::shared_ptr<const brokers::AccountGateState> gate = config.account_gate;
  if (!gate && config.context) {
    gate = make_account_gate(config.account_broker, config.duration_scale, config.context->clock, config.context->diag);
  }
  if (!gate) throw std::logic_error("account mode needs an account gate or a service context to build one");
  main.route_layer(brokers::account_gate_layer(std::move(gate)));
}

}  // namespace

std::vector<std::string> cors_allowed_origins(auth::AuthMode mode) {
  std::vector<std::string> origins;
  for (auto& origin : http::desktop_webview_origins()) origins.push_back(std::move(origin));
  origins.emplace_back(http::kAppOrigin);
  if (mode == auth::AuthMode::DevBypass) origins.emplace_back(http::kDevServerOrigin);
  return origins;
}

std::shared_ptr<const brokers::AccountGateState> make_account_gate(
    std::shared_ptr<const brokers::AccountBrokerSettings> settings, double duration_scale, core::Clock& clock,
    const core::DiagOutput& diag) {
  if (!settings) return nullptr;
  std::shared_ptr<brokers::AccountGateState> gate =
      brokers::make_account_gate_state(std::move(settings), duration_scale, clock, diag);
  return gate;
}

namespace {

struct ModuleRoutes {
  http::Router main;
  http::Router open;
  http::Router owner_set;
};

ModuleRoutes routes_of(const ModuleTable& modules) {
  ModuleRoutes routes;
  http::RouteSets sets{routes.main, routes.open, routes.owner_set};
  modules.register_routes(sets);
  return routes;
}

}  // namespace

http::Router build_application(const ApplicationConfig& config, const ModuleTable& modules) {
  return assemble_routers(config, modules).application;
}

AssembledRouters assemble_routers(const ApplicationConfig& config, const ModuleTable& modules) {
  ModuleRoutes routes = routes_of(modules);
  http::Router& main = routes.main;
  // Before the layers go on: the set has none of them.
  http::Router owner_route_set = build_route_twin_router(main);
  owner_route_set.merge(std::move(routes.owner_set));
  owner_route_set.body_limit(kOwnerRouteSetBodyLimit);
  main.fallback(http::static_files(config.dist_dir, config.context->blocking, http::redacted_static_files_options()));
  if (config.account_broker) {
    install_account_gate(main, config);
  } else {
    // Local mode: the client asks which mode it is in.
    main.get("/api/account-mode", &get_account_mode);
  }

  // Route layers, innermost first: each wrap encloses the ones before it.
  if (config.security_audit_layer) {
    main.route_layer(auth::sign_out_survives_audit_failure(config.security_audit_layer));
  }
  main.route_layer(auth::csrf_guard(config.auth));
  main.route_layer(auth::authenticate_request(config.auth));

  http::Router app = std::move(routes.open);
  app.merge(std::move(main));
  app.layer(http::cors_layer(http::CorsPolicy{cors_allowed_origins(config.auth->config.mode)}));
  app.layer(http::redaction_boundary_middleware());
  return AssembledRouters{std::move(app), std::move(owner_route_set)};
}

}  // namespace ombrel::api
