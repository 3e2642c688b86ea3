#include "auth/sessions/session_routes.hpp"

#include <nlohmann/json.hpp>

#include "auth/login/oidc.hpp"
#include "auth/sessions/revoked_sessions.hpp"
#include "core/runtime/blocking.hpp"
#include "core/diag.hpp"
#include "auth/sessions/session.hpp"
#include "core/text/text.hpp"
#include "core/time/time.hpp"
#include "http/server/address_settings.hpp"
#include "http/client/loopback.hpp"
#include "http/url/whatwg_url.hpp"
#include "records/auth/exposure.hpp"

namespace ombrel::auth {

namespace asio = boost::asio;

namespace {

std::string_view exposure_provider(AuthMode mode) {
  switch (mode) {
    case AuthMode::Google:
      return "google-oidc";
    case AuthMode::SelfHosted:
      return "self-hosted-oidc";
    case AuthMode::Password:
      return "password";
    case AuthMode::Hybrid:
      return "hybrid";
    case AuthMode::DevBypass:
      return "none";
  }
  return "none";
}

std::string_view fail_closed_reason(AuthMode mode) {
  switch (mode) {
    case AuthMode::Password:
      return "operator password authentication with session cookies and rate limiting guards every caller; the "
             "process listens on loopback unless OMBREL_BIND_HOST is explicitly opted onto another interface";
    case AuthMode::Google:
    case AuthMode::SelfHosted:
      return "a configured OIDC provider, issuer discovery, and an explicit operator allowlist guard every caller; "
             "the process listens on loopback unless OMBREL_BIND_HOST is explicitly opted onto another interface";
    case AuthMode::Hybrid:
      return "operator password authentication and Google OIDC SSO guard every caller; the process listens on "
             "loopback unless OMBREL_BIND_HOST is explicitly opted onto another interface";
    case AuthMode::DevBypass:
      return "auth is bypassed on loopback: every caller is accepted as the local operator and no session is "
             "required; the process binds 127.0.0.1 only";
  }
  return "";
}

struct SignOutAuditFallback {
  http::Middleware audit;

  struct Tracked {
    http::Next next;
    bool called = false;
  };

  static asio::awaitable<http::Reply> call_tracked(const void* context, http::Request& request) {
    auto* tracked = static_cast<Tracked*>(const_cast<void*>(context));
    tracked->called = true;
    return tracked->next(request);
  }

  asio::awaitable<http::Reply> operator()(http::Request& request, http::Next next) const {
    if (!request.route_traits().survives_audit_failure) co_return co_await audit(request, next);
    Tracked tracked{next};
    http::Reply reply = co_await audit(request, http::Next(&call_tracked, &tracked));
    if (tracked.called || reply.status != 503) co_return reply;
    http::Reply signed_out = co_await next(request);
    signed_out.headers.set("x-security-audit-error", "write-failed");
    co_return signed_out;
  }
};

}  // namespace

std::optional<std::string> lowercase_url_host(std::string_view url) {
  auto parsed = http::parse_whatwg_url(url);
  if (!parsed || !parsed->host) return std::nullopt;
  std::string host = parsed->hostname();
  if (host.empty()) return std::nullopt;
  return core::ascii_lower(host);
}

asio::awaitable<http::Reply> get_auth_me(std::shared_ptr<AuthState> state, http::Request& request) {
  const AuthSession* session = request.extension<AuthSession>();
  if (session == nullptr) co_return http::json_value_reply({{"error", "authentication required"}}, 401);
  nlohmann::json body = nlohmann::json::object();
  body["authenticated"] = true;
  body["provider"] = session->provider;
  body["email"] = session->email;
  body["name"] = session->name ? nlohmann::json(*session->name) : nlohmann::json(nullptr);
  body["expires_at"] = core::format_rfc3339(session->expires_at);
  body["dev_bypass"] = state->config.mode == AuthMode::DevBypass;
  body["csrf_token"] = compute_csrf_token(state->config.session_secret, *session);
  co_return http::json_value_reply(body);
}

asio::awaitable<http::Reply> logout(std::shared_ptr<AuthState> state, SignOutHook hook, http::Request& request) {
  if (const AuthSession* session = request.extension<AuthSession>(); session != nullptr && hook) {
    const AuthSession caller = *session;
    try {
      co_await hook(caller);
    } catch (...) {
      // Cancelling pending work is a courtesy; the sign-out goes on.
    }
  }
  // Clearing the browser's cookie is not enough: a copy of it would still
  // authenticate until it expires.
  if (auto cookie = request_cookie(request.headers, kSessionCookie); cookie && state->revoked_sessions) {
    const std::int64_t now = state->now_seconds();
    if (auto signed_in = verify_session_cookie(state->config.session_secret, *cookie, now)) {
      const std::int64_t expires =
          std::chrono::floor<std::chrono::seconds>(signed_in->expires_at.time_point()).time_since_epoch().count();
      auto revoked = co_await core::blocking([list = state->revoked_sessions, value = *cookie, expires, now] {
        return list->revoke(value, expires, now);
      });
      if (!revoked) {
        core::DiagLine("WARN")
            .text("could not save the signed-out session; it ends now but a restart would accept it again")
            .kv("error", revoked.error().message)
            .emit();
      }
    }
  }
  co_await write_auth_event(state, "logout", {{"provider", std::string(auth_mode_text(state->config.mode))}});
  const bool secure = is_secure_request(state->config.public_url, request.headers);
  http::Reply reply(307);
  reply.headers.set("location", "/login");
  const auto now = state->clock.wall_now();
  append_set_cookie(reply.headers, kSessionCookie, "", 0, secure, now);
  append_set_cookie(reply.headers, kPkceCookie, "", 0, secure, now);
  co_return reply;
}

nlohmann::json auth_exposure_json(const AuthConfig& config) {
  const AuthMode mode = config.mode;
  const bool bypass = mode == AuthMode::DevBypass;
  const bool oidc = mode == AuthMode::Google || mode == AuthMode::SelfHosted || mode == AuthMode::Hybrid;
  const std::optional<std::string> host = lowercase_url_host(config.public_url);

  std::string status = "ok";
  nlohmann::json reason = nullptr;
  if (oidc && !config.oidc_discovery) {
    status = "degraded";
    reason = "OIDC issuer discovery is not resolved; the effective posture cannot be confirmed";
  } else if (!host) {
    status = bypass ? "bypassed" : "degraded";
    reason = "the configured public URL has no resolvable host";
  } else if (bypass) {
    status = "bypassed";
  } else if (mode == AuthMode::Password) {
    status = "ok";
  } else if (config.allowed_emails.empty()) {
    status = "degraded";
    reason = "no allowlisted operator identity is configured";
  }

  std::string access_mode = "public";
  if (bypass) {
    access_mode = "loopback-only";
  } else if (auto parsed = http::parse_whatwg_url(config.public_url); host && parsed && http::is_loopback_url_host(*parsed)) {
    access_mode = "gated";
  }

  bool bind_public = true;
  if (auto address = http::parse_bind_host(config.bind_host)) bind_public = !address->is_loopback();

  auto url = http::parse_whatwg_url(config.public_url);
  const std::string provider(exposure_provider(mode));

  nlohmann::json body = nlohmann::json::object();
  body["status"] = status;
  body["degraded_reason"] = reason;
  body["access_mode"] = access_mode;
  body["bind_host"] = config.bind_host;
  body["bind_public"] = bind_public;
  body["provider"] = provider;
  body["public_url_host"] = host ? nlohmann::json(*host) : nlohmann::json(nullptr);
  body["callback_url_valid"] =
      http::validate_url_setting(oidc_callback_url(config.public_url), "redirect URI").has_value();
  body["allowlist_configured"] = !config.allowed_emails.empty();
  body["allowlist_count"] = config.allowed_emails.size();
  body["cookie_secure_policy"] = url && url->scheme == "https" ? "always" : "https-only";
  body["session_ttl_seconds"] = static_cast<std::uint64_t>(config.session_ttl_seconds);
  body["session_secret_configured"] = config.session_secret.size() >= 32;
  body["streaming_transport"] = "sse";
  body["dev_bypass_active"] = bypass;
  body["streaming_requires_authentication"] = !bypass;
  body["pty_requires_authentication"] = !bypass;
  body["fail_closed_enforced"] = !bypass;
  body["fail_closed_reason"] = std::string(fail_closed_reason(mode));
  nlohmann::json matrix = nlohmann::json::array();
  for (const records::AuthProviderMatrixRow& row : records::auth_provider_matrix(provider)) {
    matrix.push_back(json::to_value(row));
  }
  body["provider_matrix"] = std::move(matrix);
  return body;
}

http::Reply get_auth_exposure(const AuthState& state) { return http::json_value_reply(auth_exposure_json(state.config)); }

http::Middleware sign_out_survives_audit_failure(http::Middleware audit_layer) {
  return SignOutAuditFallback{std::move(audit_layer)};
}

}  // namespace ombrel::auth
