#pragma once

// Assembly of the one application served on the port: the route groups, the
// static web client fallback and the layers, in their fixed order.
//
// A request to a route of the main router passes, from the outside in: the
// response redaction boundary, the cross-origin policy, authentication, the
// CSRF and trusted-origin check, the security audit layer, in account mode
// the account gate, the handler. The public routes and the static web client
// pass only the first two.

#include "api/api_state.hpp"
#include "auth/oidc.hpp"
#include "auth/session_routes.hpp"
#include "http/router.hpp"

#include <boost/asio/any_io_executor.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace ombrel::core {
struct ServiceContext;
}

namespace ombrel::brokers {
struct AccountGateState;
}

namespace ombrel::api {

struct ApplicationConfig {
  // The shared state of the routes. Its authentication mode also decides the
  // cross-origin list; without a store the settings routes are absent, and
  // without a ledger GET /api/security/audit is.
  ApiState state;
  // The port actually served.
  std::uint16_t port = 0;
  // The built web client; resolved once, read at request time.
  std::string dist_dir;
  // The user's home directory: the runtime themes are under it.
  std::string home;
  // The security audit route layer, placed between the CSRF check and the
  // handlers of the main router. Empty: no audit layer (the ledger is not
  // wired); a sign-out it refuses still clears the browser's cookies.
  http::Middleware security_audit_layer;
  // Writes the ledger record of an OpenID Connect sign-in; without one such
  // sign-ins are refused, since they could not be audited.
  auth::SignInRecorder sign_in_recorder;
  // Work attached to every sign-out (cancelling the caller's pending flows).
  auth::SignOutHook sign_out_hook;
  // The account-mode gate, used when the state has account broker settings;
  // without one a gate on the real clock is made from those settings.
  std::shared_ptr<const brokers::AccountGateState> account_gate;
  // The runtime's next executor, for the background work the modules start
  // and the stop's waits; empty where nothing is started (route listings).
  std::function<boost::asio::any_io_executor()> next_executor;
  // The service context the modules' background work and the stop read
  // time from; null where nothing is started (route listings).
  std::shared_ptr<const core::ServiceContext> context;
};

class ModuleTable;

// The browser origins the cross-origin policy lets call the API with
// credentials: the desktop shell's two web-view origins and its app scheme,
// plus the development server in the development-bypass mode only.
std::vector<std::string> cors_allowed_origins(auth::AuthMode mode);

// The account-mode gate of a running server over the state's account broker
// settings: the broker client on `clock`, its long waits and the
// gate's 120-second body window scaled by `duration_scale`. Null in local
// mode.
std::shared_ptr<const brokers::AccountGateState> make_account_gate(const ApiState& state, double duration_scale,
                                                                   core::Clock& clock);

// Everything together: the main router with the static web client as its
// fallback, the account-mode route and the route layers (authentication,
// CSRF, audit); the public router merged in; then the cross-origin policy
// and, outermost, the response redaction boundary.
http::Router build_application(const ApplicationConfig& config);

// The application as above, and the owner broker's route set taken from the
// same main router, so both serve one handler per route.
struct AssembledRouters {
  http::Router application;
  http::Router owner_route_set;
};
AssembledRouters assemble_routers(const ApplicationConfig& config);
// The same from the modules start-up built (modules.hpp), which hold
// `config` by reference.
AssembledRouters assemble_routers(const ApplicationConfig& config, const ModuleTable& modules);

}  // namespace ombrel::api
