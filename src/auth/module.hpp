#pragma once

// The authentication module: sign-in, sessions and pairing. Signing in is
// recorded in the security ledger and signing out ends what the session
// left running. The state (the configuration and the credentials) is
// resolved at start-up before anything else is touched, so an unsafe
// configuration refuses the start first.

#include <memory>
#include <utility>

#include "auth/service.hpp"
#include "http/module.hpp"

namespace ombrel::auth {

inline http::ModuleOf<AuthService> auth_module(std::shared_ptr<AuthState> state, SignInRecorder sign_in_recorder,
                                               SignOutHook sign_out_hook) {
  auto service = std::make_shared<AuthService>(std::move(state), std::move(sign_in_recorder), std::move(sign_out_hook));
  return {http::service_module("auth", service), service};
}

}  // namespace ombrel::auth
