#include "auth/service.hpp"

#include <utility>

#include "auth/pairing/pairing_routes.hpp"
#include "auth/routes.hpp"

namespace ombrel::auth {

AuthService::AuthService(std::shared_ptr<AuthState> state, SignInRecorder sign_in_recorder, SignOutHook sign_out_hook)
    : state_(std::move(state)),
      sign_in_recorder_(std::move(sign_in_recorder)),
      sign_out_hook_(std::move(sign_out_hook)) {}

void AuthService::register_routes(http::RouteSets& routes) const {
  register_session_routes(routes.main, state_, sign_out_hook_);
  register_pairing_routes(routes.main, state_);
  register_public_pairing_routes(routes.open, state_);
  register_public_auth_routes(routes.open, state_, sign_in_recorder_);
}

}  // namespace ombrel::auth
