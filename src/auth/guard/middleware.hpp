#pragma once

// The two route layers in front of every protected route:
//
// authenticate_request decides who is calling: the token credential checkers
// of AuthState in order (device bearer tokens, voice transport tickets, the
// task activity bridge's token), then the development bypass, then the
// signed session cookie. The first that succeeds attaches an AuthSession;
// without one, API paths get 401 and page paths a redirect to the sign-in
// page, and the failure is logged (repeats aggregated).
//
// csrf_guard protects every state-changing request: it needs a session, a
// trusted Origin (or Referer) and the session's CSRF token in x-ombrel-csrf.
// Requests admitted by a token that a browser never sends on its own (device
// bearer, a route's own service token) pass without those checks. It also
// admits or refuses the voice transport upgrade by its Origin.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/state.hpp"
#include "http/handler.hpp"
#include "http/client/loopback.hpp"

namespace ombrel::auth {

inline constexpr std::string_view kVoiceTransportRoute = "/api/collection/voice/sessions/:id/transport";
inline constexpr std::string_view kTaskActivityRoute = "/api/tasks/:task_id/activity";

// The two credentials of single routes that the authentication layers know,
// and the traits those routes declare where they are registered: GET on the
// voice transport route (a paired device's ticket in the WebSocket
// subprotocol, and an Origin check in place of the CSRF token) and POST on
// the task activity ingest route (task_activity_token_checker).
inline constexpr std::string_view kVoiceTransportCredential = "voice transport ticket";
inline constexpr std::string_view kTaskActivityCredential = "task activity token";
inline constexpr http::RouteTraits kVoiceTransportRouteTraits{http::RouteTraits::ReplyKind::kUpgrade,
                                                              kVoiceTransportCredential, false};
inline constexpr http::RouteTraits kTaskActivityRouteTraits{http::RouteTraits::ReplyKind::kBuffered,
                                                            kTaskActivityCredential, false};
// Who the development bypass admits every caller as.
inline constexpr std::string_view kDevBypassSubject = "dev-bypass";
inline constexpr std::string_view kDevBypassEmail = "dev-bypass@localhost";

http::Middleware authenticate_request(std::shared_ptr<AuthState> state);
http::Middleware csrf_guard(std::shared_ptr<AuthState> state);

// The request's Origin (or, without any Origin header, its Referer) reduced
// to its canonical origin is one of the trusted origins.
bool check_request_origin(const AuthConfig& config, const http::Headers& headers);

// Where the sign-in page should send the browser back to: the path (and
// query) of the refused request, "/" for the sign-in routes themselves;
// nothing when that would not be a safe local path.
std::optional<std::string> login_next_target(std::string_view path, std::string_view query, bool has_query);

// The Host header names a loopback host: "localhost", a name under
// ".localhost", an address in 127.0.0.0/8 or [::1], with or without a port.
using http::is_loopback_host_header;

// The credential of the task activity bridge: on POST to the activity ingest
// route only, x-ombrel-task-activity-token or "Bearer <token>" equal to
// `token` (the configuration's OMBREL_TASK_ACTIVITY_TOKEN; none admits
// nobody). Admits the bridge as a service caller marked ServiceTokenAuth;
// the route checks the token again itself.
CredentialChecker task_activity_token_checker(std::optional<std::string> token, const core::Clock& clock);

// The request carries `token` in x-ombrel-task-activity-token or as
// "Bearer <token>" in Authorization (each value visible ASCII or tab only,
// trimmed); compared in constant time. The checker above and the ingest
// route itself both ask this.
bool task_activity_token_presented(const http::Request& request, std::string_view token);

}  // namespace ombrel::auth
