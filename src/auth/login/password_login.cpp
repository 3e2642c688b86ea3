#include "auth/login/password_login.hpp"

#include "auth/login/local_path.hpp"
#include "auth/guard/middleware.hpp"
#include "auth/sessions/revoked_sessions.hpp"
#include "auth/sessions/session.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/text.hpp"
#include "http/client/client.hpp"
#include "http/url/query.hpp"
#include "http/url/query_records.hpp"
#include "json/codec.hpp"
#include "redaction/registry.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ombrel::auth {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTooManyAttemptsPage =
    "<!doctype html><html lang=\"en\"><head><meta charset=\"utf-8\"><title>Ombrel Login</title></head><body>"
    "<p>Too many failed sign-in attempts. Please wait a few minutes, then <a href=\"/login\">try again</a>.</p>"
    "</body></html>";

// The form body of the sign-in page; the same keys as the JSON body.
struct PasswordForm {
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> next;
  static constexpr auto query_fields() {
    return std::tuple{http::query_field("username", &PasswordForm::username),
                      http::query_field("password", &PasswordForm::password),
                      http::query_field("next", &PasswordForm::next)};
  }
};

bool allows_password(AuthMode mode) { return mode == AuthMode::Password || mode == AuthMode::Hybrid; }

http::Reply redirect(std::uint16_t status, std::string location) {
  http::Reply reply(status);
  reply.headers.set("location", std::move(location));
  return reply;
}

bool is_json_request(const http::Request& request) {
  const auto type = request.headers.get("content-type");
  return type && is_visible_ascii(*type) && type->find("application/json") != std::string_view::npos;
}

std::expected<records::PasswordLoginPayload, std::string> parse_payload(const http::Request& request, bool json) {
  if (json) {
    auto payload = json::from_text<records::PasswordLoginPayload>(request.body);
    if (!payload) return std::unexpected(payload.error().text());
    return std::move(*payload);
  }
  auto form = http::parse_query<PasswordForm>(request.body);
  if (!form) return std::unexpected(std::move(form.error()));
  records::PasswordLoginPayload out;
  out.username = form->username.value_or("");
  out.password = form->password.value_or("");
  out.next = form->next.value_or("");
  return out;
}

// The user name check: blank passes (the password alone decides), otherwise
// the configured name in any ASCII case.
bool username_matches(std::string_view submitted, std::string_view configured) {
  if (submitted.empty()) return true;
  return submitted.size() == configured.size() && core::ascii_iequals(submitted, configured);
}

}  // namespace

std::string html_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

asio::awaitable<http::Reply> complete_password_login(std::shared_ptr<AuthState> state, http::Request& request) {
  const AuthConfig& config = state->config;
  if (!allows_password(config.mode)) co_return http::text_reply(400, std::string(kPasswordNotEnabled));
  const bool json = is_json_request(request);

  // A page on another site could otherwise post failed sign-ins in the
  // operator's name and lock the operator's address out. Clients that are not
  // browsers send neither header.
  if ((request.headers.contains("origin") || request.headers.contains("referer")) &&
      !check_request_origin(config, request.headers)) {
    co_return http::error_response(403, "trusted Origin or Referer required");
  }

  if (auto wait = state->login_limiter.retry_after(request.remote_ip)) {
    http::Reply reply = json ? http::json_value_reply({{"error", "too_many_attempts"}}, 429)
                             : http::Reply(429, "text/html; charset=utf-8", std::string(kTooManyAttemptsPage));
    reply.headers.set("retry-after", std::to_string(wait->count()));
    co_return reply;
  }

  if (auto body = http::read_body(request); !body) co_return std::move(body.error());
  auto payload = parse_payload(request, json);
  if (!payload) {
    if (json) co_return http::json_value_reply({{"details", payload.error()}, {"error", "invalid_payload"}}, 400);
    co_return redirect(303, "/login?error=invalid_payload");
  }
  const std::string next = safe_local_redirect_path(payload->next).value_or("/");
  if (!config.operator_password) co_return http::text_reply(503, std::string(kOperatorPasswordMissing));

  const std::string username(core::trim(payload->username));
  // Both checks always run, so a wrong user name costs as much as a wrong
  // password.
  const bool password_ok = core::constant_time_equals(payload->password, *config.operator_password);
  const bool username_ok = username_matches(username, config.operator_username);

  if (!password_ok || !username_ok) {
    state->login_limiter.record_failure(request.remote_ip);
    co_await state->clock.sleep_for(state->login_failure_delay);
    co_await write_auth_event(state, "login_failure",
                              {{"provider", "password"}, {"reason", "invalid_credentials"}, {"username", username}});
    if (json) co_return http::json_value_reply({{"error", "invalid_credentials"}}, 401);
    co_return redirect(303, "/login?error=invalid_credentials&next=" + http::form_urlencode(next));
  }
  state->login_limiter.record_success(request.remote_ip);

  const std::string identity = username.empty() ? config.operator_username : username;
  const std::int64_t now = state->now_seconds();
  SignedSession session;
  session.sub = "password:" + identity;
  session.email = identity.find('@') != std::string::npos ? identity : identity + "@localhost";
  session.name = "Operator";
  session.provider = "password";
  session.iat = now;
  session.exp = now + config.session_ttl_seconds;
  auto cookie = sign_new_session_cookie(*state, session);
  if (!cookie) co_return http::text_reply(500, "Failed to encode session: " + cookie.error().message);

  co_await write_auth_event(state, "login_success",
                            {{"email", session.email}, {"provider", "password"}, {"sub", session.sub}});
  const bool secure = is_secure_request(config.public_url, request.headers);
  // The reply boundary keeps "next" as it is (the route declares it); a
  // secret in its query is still not sent back.
  http::Reply reply = json ? http::json_value_reply({{"authenticated", true},
                                                     {"email", session.email},
                                                     {"next", redaction::redact_text(next, redaction::PathPolicy::None, true).text}})
                           : redirect(303, next);
  append_set_cookie(reply.headers, kSessionCookie, *cookie, config.session_ttl_seconds, secure,
                    state->clock.wall_now());
  co_return reply;
}

http::Reply login_page(const AuthState& state, const http::Request& request) {
  auto query = http::read_query<http::LoginQuery>(request);
  if (!query) return std::move(query.error());
  const std::string next = safe_local_redirect_path(query->next.value_or("")).value_or("/");
  if (state.config.mode == AuthMode::DevBypass) return redirect(307, next);
  const bool show_error = query->error && *query->error == "invalid_credentials";
  return http::Reply(200, "text/html; charset=utf-8", render_login_page(state.config, next, show_error));
}

std::string render_login_page(const AuthConfig& config, std::string_view next, bool show_error) {
  const AuthMode mode = config.mode;
  std::string banner;
  if (show_error) banner = R"(<div class="error" role="alert">Invalid username or password. Please try again.</div>)";

  std::string form;
  if (mode == AuthMode::Password || mode == AuthMode::Hybrid) {
    form = fmt::format(
        R"(<form method="POST" action="/auth/login/password">)"
        R"(<input type="hidden" name="next" value="{}">)"
        R"(<label for="username">Username</label>)"
        R"(<input id="username" type="text" name="username" value="{}" required autocomplete="username">)"
        R"(<label for="password">Password</label>)"
        R"(<input id="password" type="password" name="password" required autocomplete="current-password" autofocus>)"
        R"(<button type="submit">Sign In to Ombrel</button>)"
        R"(</form>)",
        html_escape(next), html_escape(config.operator_username));
  }

  std::string divider;
  if (mode == AuthMode::Hybrid) divider = R"(<div class="divider"><span>or</span></div>)";

  std::string button;
  std::string_view label;
  if (mode == AuthMode::Google) label = "Google";
  if (mode == AuthMode::SelfHosted) label = "your identity provider";
  if (mode == AuthMode::Hybrid) label = "Password or Google";
  if (!label.empty()) {
    button = fmt::format(R"(<a class="provider" href="/auth/login?next={}">Continue with {}</a>)",
                         html_escape(http::form_urlencode(next)), html_escape(label));
  }

  return fmt::format(
      R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Ombrel Login</title>
<style>
body{{margin:0;min-height:100vh;display:flex;align-items:center;justify-content:center;background:#0f1115;color:#e6e8ee;font-family:system-ui,-apple-system,"Segoe UI",sans-serif}}
.card{{width:100%;max-width:360px;margin:16px;padding:28px;background:#181b22;border:1px solid #2a2f3a;border-radius:12px}}
h1{{margin:0 0 6px;font-size:24px}}
p.subtitle{{margin:0 0 20px;color:#9aa3b2;font-size:14px}}
.error{{margin:0 0 16px;padding:10px 12px;background:#3a1d22;border:1px solid #7a2e3a;border-radius:8px;color:#ffb4bf;font-size:14px}}
form{{display:flex;flex-direction:column;gap:8px}}
label{{font-size:13px;color:#9aa3b2}}
input{{padding:10px;border-radius:8px;border:1px solid #2a2f3a;background:#0f1115;color:#e6e8ee;font-size:15px}}
button,a.provider{{margin-top:10px;padding:11px;border:0;border-radius:8px;background:#4f7cff;color:#fff;font-size:15px;text-align:center;text-decoration:none;cursor:pointer}}
.divider{{display:flex;align-items:center;gap:10px;margin:18px 0 8px;color:#6b7385;font-size:13px}}
.divider::before,.divider::after{{content:"";flex:1;border-top:1px solid #2a2f3a}}
a.provider{{display:block}}
</style>
</head>
<body>
<main class="card">
<h1>Ombrel</h1>
<p class="subtitle">Authenticate as operator to manage Tovrin companion services.</p>
{}{}{}{}
</main>
</body>
</html>
)",
      banner, form, divider, button);
}

}  // namespace ombrel::auth
