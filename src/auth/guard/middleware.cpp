#include "auth/guard/middleware.hpp"

#include "auth/login/local_path.hpp"
#include "auth/sessions/revoked_sessions.hpp"
#include "auth/sessions/session.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "core/text/text.hpp"
#include "http/client/client.hpp"
#include "http/url/whatwg_url.hpp"
#include "redaction/json_redaction.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace ombrel::auth {

namespace asio = boost::asio;

namespace {

bool is_revoked_session(const AuthState& state, std::string_view cookie, const AuthSession& session) {
  if (!state.revoked_sessions) return false;
  const auto issued = std::chrono::floor<std::chrono::seconds>(session.issued_at.time_point());
  return state.revoked_sessions->is_revoked(cookie, issued.time_since_epoch().count());
}

constexpr std::int64_t kDevBypassSessionSeconds = 43200;

core::DateTime date_time_of(std::int64_t seconds) {
  return core::DateTime{std::chrono::sys_seconds(std::chrono::seconds(seconds)), 0};
}

AuthSession dev_bypass_session(std::int64_t now) {
  AuthSession s;
  s.sub = std::string(kDevBypassSubject);
  s.email = std::string(kDevBypassEmail);
  s.provider = "dev-bypass";
  s.name = "Local development";
  s.issued_at = date_time_of(now);
  s.expires_at = date_time_of(now + kDevBypassSessionSeconds);
  return s;
}

asio::awaitable<void> record_session_failure(std::shared_ptr<AuthState> state, std::string path) {
  nlohmann::json detail = nlohmann::json::object();
  detail["path"] = path;
  detail["reason"] = "missing_or_invalid_session";
  const std::string canonical = redaction::write_compact_json(redaction::redact_sensitive_json_keys(detail));
  const std::string fingerprint = core::base64url_encode(core::digest_bytes(core::sha256(canonical)));

  nlohmann::json record;
  switch (state->verify_failures.note(fingerprint)) {
    case SessionFailureTable::Record::None:
      co_return;
    case SessionFailureTable::Record::Ordinary:
      record = std::move(detail);
      break;
    case SessionFailureTable::Record::Aggregate:
      record = std::move(detail);
      record["aggregate"] = true;
      record["suppressed_count"] = SessionFailureTable::kAggregateAt;
      break;
    case SessionFailureTable::Record::OverflowAggregate:
      record = {{"reason", "additional_failure_signatures"},
                {"signature_overflow", true},
                {"aggregate", true},
                {"suppressed_count", SessionFailureTable::kAggregateAt}};
      break;
  }
  co_await write_auth_event(state, "session_verify_failure", std::move(record));
}

struct Authenticate {
  std::shared_ptr<AuthState> state;

  asio::awaitable<http::Reply> operator()(http::Request& request, http::Next next) const {
    for (const CredentialChecker& check : state->credential_checkers) {
      if (auto session = co_await check(request)) {
        request.insert_extension(std::move(*session));
        co_return co_await next(request);
      }
    }

    if (state->config.mode == AuthMode::DevBypass) {
      // Every caller is the operator here, so the caller must really be on
      // this machine: a page from elsewhere that rebinds its name to
      // 127.0.0.1 still sends its own name as Host.
      const auto host = request.headers.get("host");
      if (!host || !is_loopback_host_header(*host)) {
        co_return http::error_response(403, "the development bypass only serves requests addressed to a loopback host");
      }
      request.insert_extension(dev_bypass_session(state->now_seconds()));
      co_return co_await next(request);
    }

    if (auto cookie = request_cookie(request.headers, kSessionCookie)) {
      auto session = verify_session_cookie(state->config.session_secret, *cookie, state->now_seconds());
      if (session && !is_revoked_session(*state, *cookie, *session)) {
        request.insert_extension(std::move(*session));
        co_return co_await next(request);
      }
    }

    std::string path(request.path());
    if (path.empty()) path = "/";
    co_await record_session_failure(state, path);
    if (path.starts_with("/api/")) co_return http::error_response(401, "authentication required");
    const std::string target =
        login_next_target(request.path(), request.query(), request.has_query()).value_or(std::string("/"));
    http::Reply reply(307);
    reply.headers.set("location", "/login?next=" + http::form_urlencode(target));
    co_return reply;
  }
};

bool is_safe_method(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

struct CsrfGuard {
  std::shared_ptr<AuthState> state;

  asio::awaitable<http::Reply> operator()(http::Request& request, http::Next next) const {
    if (request.method == "GET" && request.route_traits().own_credential == kVoiceTransportCredential) {
      // A Referer alone never admits the upgrade: browsers always send
      // Origin with a WebSocket handshake.
      if (request.headers.contains("origin") && check_request_origin(state->config, request.headers)) {
        request.insert_extension(VoiceTransportOrigin{});
        co_return co_await next(request);
      }
      co_return http::empty_reply(403);
    }
    if (is_safe_method(request.method)) co_return co_await next(request);
    if (request.extension<MobileBearerAuth>() != nullptr || request.extension<ServiceTokenAuth>() != nullptr) {
      co_return co_await next(request);
    }
    const AuthSession* session = request.extension<AuthSession>();
    if (session == nullptr) co_return http::error_response(401, "authentication required");
    if (!check_request_origin(state->config, request.headers)) {
      co_return http::error_response(403, "trusted Origin or Referer required");
    }
    const std::string expected = compute_csrf_token(state->config.session_secret, *session);
    std::string_view presented;
    if (auto header = request.headers.get(kCsrfHeader); header && is_visible_ascii(*header)) {
      presented = core::trim(*header);
    }
    if (!core::constant_time_equals(presented, expected)) {
      co_return http::error_response(403, "CSRF token is missing or invalid");
    }
    co_return co_await next(request);
  }
};

// The token of one header: visible ASCII (or tab) only, trimmed.
std::optional<std::string_view> visible_header(const http::Request& request, std::string_view name) {
  auto value = request.headers.get(name);
  if (!value || !is_visible_ascii(*value)) return std::nullopt;
  return core::trim(*value);
}

}  // namespace

http::Middleware authenticate_request(std::shared_ptr<AuthState> state) { return Authenticate{std::move(state)}; }

http::Middleware csrf_guard(std::shared_ptr<AuthState> state) { return CsrfGuard{std::move(state)}; }

bool check_request_origin(const AuthConfig& config, const http::Headers& headers) {
  std::optional<std::string> candidate;
  if (auto origin = headers.get("origin")) {
    if (!is_visible_ascii(*origin)) return false;
    candidate = http::normalize_origin(*origin);
  } else if (auto referer = headers.get("referer")) {
    if (!is_visible_ascii(*referer)) return false;
    candidate = http::normalize_origin(*referer);
  }
  return candidate && config.trusted_origins.contains(*candidate);
}

std::optional<std::string> login_next_target(std::string_view path, std::string_view query, bool has_query) {
  std::string candidate = path.empty() ? std::string("/") : std::string(path);
  if (candidate.starts_with("/auth/") || candidate == "/login") return std::string("/");
  if (has_query) {
    candidate.push_back('?');
    candidate.append(query);
  }
  return safe_local_redirect_path(candidate);
}

bool task_activity_token_presented(const http::Request& request, std::string_view token) {
  bool admitted = false;
  if (auto header = visible_header(request, "x-ombrel-task-activity-token")) {
    admitted = core::constant_time_equals(*header, token);
  }
  if (auto authorization = visible_header(request, "authorization");
      !admitted && authorization && authorization->size() >= 7 && authorization->starts_with("Bearer ")) {
    admitted = core::constant_time_equals(core::trim(authorization->substr(7)), token);
  }
  return admitted;
}

CredentialChecker task_activity_token_checker(std::optional<std::string> token, const core::Clock& clock) {
  return [token = std::move(token), &clock](http::Request& request) -> asio::awaitable<std::optional<AuthSession>> {
    if (request.method != "POST" || request.route_traits().own_credential != kTaskActivityCredential) {
      co_return std::nullopt;
    }
    if (!token || !task_activity_token_presented(request, *token)) co_return std::nullopt;
    request.insert_extension(ServiceTokenAuth{});
    const auto now = std::chrono::floor<std::chrono::seconds>(clock.wall_now());
    AuthSession session;
    session.sub = "service:task-activity-bridge";
    session.email = "task-activity-bridge@ombrel.localhost";
    session.provider = "task-activity-token";
    session.name = "Task activity bridge";
    session.issued_at = core::DateTime{now, 0};
    session.expires_at = session.issued_at;
    co_return session;
  };
}

}  // namespace ombrel::auth
