#pragma once

// Assembly of the one application served on the port: the route groups, the
// static web client fallback and the layers, in their fixed order.
//
// A request to a route of the main router passes, from the outside in: the
// response redaction boundary, the cross-origin policy, authentication, the
// CSRF and trusted-origin check, the security audit layer, in account mode
// the account gate, the handler. The public routes and the static web client
// pass only the first two.

#include "auth/state.hpp"
#include "auth/login/oidc.hpp"
#include "auth/sessions/session_routes.hpp"
#include "http/routing/router.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ombrel::core {
struct ServiceContext;
}

namespace ombrel::brokers {
struct AccountBrokerSettings;
struct AccountGateState;
}

namespace ombrel::api {

struct ApplicationConfig {
  // Authentication and pairing; its mode also decides the cross-origin list.
  std::shared_ptr<auth::AuthState> auth;
  // The account broker file's settings; null unless this instance runs in
  // account mode.
  std::shared_ptr<const brokers::AccountBrokerSettings> account_broker;
  // OMBREL_TEST_DURATION_SCALE, for a gate made here.
  double duration_scale = 1.0;
  // The port actually served.
  std::uint16_t port = 0;
  // The built web client; resolved once, read at request time.
  std::string dist_dir;
  // The security audit route layer, placed between the CSRF check and the
  // handlers of the main router. Empty: no audit layer (the ledger is not
  // wired); a sign-out it refuses still clears the browser's cookies.
  http::Middleware security_audit_layer;
  // The account-mode gate, used when there are account broker settings;
  // without one a gate on the context's clock is made from those settings.
  std::shared_ptr<const brokers::AccountGateState> account_gate;
  // The service context: the web client's files are read on its pool, and a
  // gate made here reads time from its clock.
  std::shared_ptr<const core::ServiceContext> context;
};

class ModuleTable;

// The browser origins the cross-origin policy lets call the API with
// credentials: the desktop shell's two web-view origins and its app scheme,
// plus the development server in the development-bypass mode only.
std::vector<std::string> cors_allowed_origins(auth::AuthMode mode);

// The account-mode gate of a running server over the account broker
// settings: the broker client on `clock`, its warnings on `diag`, its long
// waits and the gate's 120-second body window scaled by `duration_scale`.
// Null in local mode (no settings).
std::shared_ptr<const brokers::AccountGateState> make_account_gate(
    std::shared_ptr<const brokers::AccountBrokerSettings> settings, double duration_scale, core::Clock& clock,
    const core::DiagOutput& diag);

// Everything together, over the routes the modules register: the main
// router with the static web client as its fallback, the account-mode route
// and the route layers (authentication, CSRF, audit); the public router
// merged in; then the cross-origin policy and, outermost, the response
// redaction boundary.
http::Router build_application(const ApplicationConfig& config, const ModuleTable& modules);

// The application as above, and the owner broker's route set taken from the
// same main router, so both serve one handler per route.
struct AssembledRouters {
  http::Router application;
  http::Router owner_route_set;
};
AssembledRouters assemble_routers(const ApplicationConfig& config, const ModuleTable& modules);

}  // namespace ombrel::api
