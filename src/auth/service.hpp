#pragma once

// The authentication subsystem as the service's module table sees it: the
// shared authentication state and the routes around it. Signing in is
// recorded and signing out announced through the collaborators handed in
// (the security ledger's recorder, the hook that ends what a session left
// running).

#include <memory>

#include "auth/login/oidc.hpp"
#include "auth/sessions/session_routes.hpp"
#include "auth/state.hpp"
#include "http/routing/route_sets.hpp"

namespace ombrel::auth {

class AuthService {
 public:
  AuthService(std::shared_ptr<AuthState> state, SignInRecorder sign_in_recorder, SignOutHook sign_out_hook);

  const std::shared_ptr<AuthState>& state() const { return state_; }

  // On the main router: the session routes, then the pairing routes; on
  // the open router: the public pairing routes, then the sign-in routes.
  void register_routes(http::RouteSets& routes) const;

 private:
  std::shared_ptr<AuthState> state_;
  SignInRecorder sign_in_recorder_;
  SignOutHook sign_out_hook_;
};

}  // namespace ombrel::auth
