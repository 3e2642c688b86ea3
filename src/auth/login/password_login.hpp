#pragma once

// The operator's password sign-in: the sign-in page (GET /login) and the form
// and JSON endpoint (POST /auth/login/password) that checks the user name and
// password, brakes repeated failures per client address and overall, and
// issues the signed session cookie.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "auth/state.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

namespace ombrel::auth {

inline constexpr std::string_view kPasswordNotEnabled = "Password authentication is not enabled on this server";
inline constexpr std::string_view kOperatorPasswordMissing = "Operator password is not configured";

// POST /auth/login/password.
boost::asio::awaitable<http::Reply> complete_password_login(std::shared_ptr<AuthState> state, http::Request& request);

// GET /login.
http::Reply login_page(const AuthState& state, const http::Request& request);

// The page itself, for a return path and whether to show the failure banner.
std::string render_login_page(const AuthConfig& config, std::string_view next, bool show_error);

// &, <, >, " and ' as character references.
std::string html_escape(std::string_view text);

}  // namespace ombrel::auth
