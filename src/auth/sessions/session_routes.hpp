#pragma once

// Who is signed in (GET /api/auth/me, with the CSRF token the client echoes),
// signing out (POST /auth/logout) and the effective security posture
// (GET /api/auth/exposure). All three sit behind the authentication layer.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "auth/state.hpp"
#include "http/handler.hpp"

namespace ombrel::auth {

// Work other subsystems attach to a sign-out (cancelling the caller's
// pending MCP authorisations). Its outcome never changes the sign-out.
using SignOutHook = std::function<boost::asio::awaitable<void>(const AuthSession&)>;

boost::asio::awaitable<http::Reply> get_auth_me(std::shared_ptr<AuthState> state, http::Request& request);

boost::asio::awaitable<http::Reply> logout(std::shared_ptr<AuthState> state, SignOutHook hook, http::Request& request);

http::Reply get_auth_exposure(const AuthState& state);
nlohmann::json auth_exposure_json(const AuthConfig& config);

// The host of an absolute URL as it serialises (IPv6 in brackets), ASCII
// lower-cased; nothing when it does not parse or has no host.
std::optional<std::string> lowercase_url_host(std::string_view url);

// Wraps the security audit layer so that a sign-out still happens when the
// ledger cannot record it: if the layer refuses a route that declares
// survives_audit_failure (POST /auth/logout) without running it (503), the
// handler runs anyway and its reply carries
// "x-security-audit-error: write-failed". Refusing to clear a browser's
// cookies protects nothing.
http::Middleware sign_out_survives_audit_failure(http::Middleware audit_layer);

}  // namespace ombrel::auth
