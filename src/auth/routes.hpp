#pragma once

// Registration of the authentication routes: the public sign-in routes (no
// session needed) and the session routes of the protected router.

#include <memory>

#include "auth/login/oidc.hpp"
#include "auth/sessions/session_routes.hpp"
#include "auth/state.hpp"
#include "http/routing/router.hpp"

namespace ombrel::auth {

// Password sign-in bodies are a few hundred bytes.
inline constexpr std::size_t kPasswordLoginBodyLimit = 64 * 1024;

// GET /login, GET /auth/login, POST /auth/login/password, GET /auth/callback,
// in that order.
void register_public_auth_routes(http::Router& router, std::shared_ptr<AuthState> state, SignInRecorder recorder);

// GET /api/auth/me, POST /auth/logout, GET /api/auth/exposure.
void register_session_routes(http::Router& router, std::shared_ptr<AuthState> state, SignOutHook sign_out_hook);

}  // namespace ombrel::auth
