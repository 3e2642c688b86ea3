#include "auth/guard/middleware.hpp"
#include "auth/routes.hpp"
#include "auth/sessions/session_routes.hpp"

#include "auth_fixture.hpp"
#include "redaction/boundary.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ombrel::auth {
namespace {

namespace asio = boost::asio;
using test::make_request;

class SessionRoutes : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::shared_ptr<AuthState> state = test::make_state(test::password_config(dir), ombrel::core::real_clock());
  std::vector<std::string> signed_out;

  http::Router app(http::Middleware audit = nullptr) {
    http::Router r;
    register_session_routes(r, state, [this](const AuthSession& s) -> asio::awaitable<void> {
      signed_out.push_back(s.sub);
      co_return;
    });
    if (audit) r.route_layer(sign_out_survives_audit_failure(audit));
    r.route_layer(csrf_guard(state));
    r.route_layer(authenticate_request(state));
    return r;
  }

  std::string csrf_for(const std::string& cookie) {
    auto s = verify_session_cookie(test::kTestSecret, cookie.substr(cookie.find('=') + 1), state->now_seconds());
    return compute_csrf_token(test::kTestSecret, *s);
  }
};

TEST_F(SessionRoutes, Me) {
  const std::string cookie = test::session_cookie();
  http::Router r = app();
  auto request = make_request("GET", "/api/auth/me", {{"cookie", cookie}});
  http::Reply reply = test::handle(r, request);
  ASSERT_EQ(reply.status, 200);
  auto body = nlohmann::json::parse(reply.buffered_body());
  EXPECT_EQ(body["authenticated"], true);
  EXPECT_EQ(body["provider"], "password");
  EXPECT_EQ(body["email"], "operator@localhost");
  EXPECT_TRUE(body["name"].is_null());
  EXPECT_TRUE(body["expires_at"].get<std::string>().ends_with("Z"));
  EXPECT_EQ(body["dev_bypass"], false);
  EXPECT_EQ(body["csrf_token"], csrf_for(cookie));

  auto anonymous = make_request("GET", "/api/auth/me");
  EXPECT_EQ(test::handle(r, anonymous).status, 401);
}

TEST_F(SessionRoutes, LogoutClearsBothCookies) {
  const std::string cookie = test::session_cookie();
  http::Router r = app();
  auto request = make_request("POST", "/auth/logout",
                              {{"cookie", cookie}, {"origin", "http://localhost:8080"}, {"x-ombrel-csrf", csrf_for(cookie)},
                               {"x-forwarded-proto", "https"}});
  http::Reply reply = test::handle(r, request);
  EXPECT_EQ(reply.status, 307);
  EXPECT_EQ(reply.headers.get("location"), "/login");
  auto cookies = reply.headers.get_all("set-cookie");
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_TRUE(cookies[0].starts_with("ombrel_session=; Max-Age=0;"));
  EXPECT_TRUE(cookies[0].ends_with("; Secure"));
  EXPECT_TRUE(cookies[1].starts_with("ombrel_pkce=; Max-Age=0;"));
  EXPECT_EQ(signed_out, std::vector<std::string>{"password:operator"});
  auto lines = test::read_lines(state->config.auth_log_path);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(nlohmann::json::parse(lines.back())["event"], "logout");
  EXPECT_EQ(nlohmann::json::parse(lines.back())["fields"]["provider"], "password");

  // Without the CSRF token the sign-out is refused like any unsafe request.
  auto forged = make_request("POST", "/auth/logout", {{"cookie", cookie}, {"origin", "http://localhost:8080"}});
  EXPECT_EQ(test::handle(r, forged).status, 403);
}

TEST_F(SessionRoutes, SignOutSurvivesALedgerThatCannotRecordIt) {
  // An audit layer whose ledger is broken: it refuses every privileged request.
  http::Middleware broken_audit = [](http::Request&, http::Next) -> asio::awaitable<http::Reply> {
    co_return http::json_reply(R"({"error":"security audit unavailable; privileged mutation denied"})", 503);
  };
  const std::string cookie = test::session_cookie();
  http::Router r = app(broken_audit);
  auto request = make_request("POST", "/auth/logout",
                              {{"cookie", cookie}, {"origin", "http://localhost:8080"}, {"x-ombrel-csrf", csrf_for(cookie)}});
  http::Reply reply = test::handle(r, request);
  EXPECT_EQ(reply.status, 307);
  EXPECT_EQ(reply.headers.get("x-security-audit-error"), "write-failed");
  EXPECT_EQ(reply.headers.get_all("set-cookie").size(), 2u);
  // Every other request still gets the audit layer's refusal.
  auto me = make_request("GET", "/api/auth/me", {{"cookie", cookie}});
  EXPECT_EQ(test::handle(r, me).status, 503);

  // A working audit layer is passed through untouched.
  int audited = 0;
  http::Middleware counting = [&audited](http::Request& req, http::Next next) -> asio::awaitable<http::Reply> {
    ++audited;
    co_return co_await next(req);
  };
  http::Router ok = app(counting);
  auto again = make_request("POST", "/auth/logout",
                            {{"cookie", cookie}, {"origin", "http://localhost:8080"}, {"x-ombrel-csrf", csrf_for(cookie)}});
  http::Reply fine = test::handle(ok, again);
  EXPECT_EQ(fine.status, 307);
  EXPECT_FALSE(fine.headers.contains("x-security-audit-error"));
  EXPECT_EQ(audited, 1);
  EXPECT_EQ(signed_out.size(), 2u) << "the sign-out ran once per request";
}

TEST_F(SessionRoutes, CsrfTokenLeavesTheBoundaryIntact) {
  // Tokens that happen to look like vendor keys to the text rules.
  for (const std::string& token : {"sk-abcdefgh" + std::string(32, 'Q'), "xxghp_" + std::string(37, 'a')}) {
    ASSERT_EQ(token.size(), 43u);
    const std::string body = R"({"authenticated":true,"csrf_token":")" + token + R"(","email":"sk-abcdefghijkl"})";
    redaction::ReplyFacts facts;
    facts.request_path = "/api/auth/me";
    facts.status = 200;
    facts.content_type = "application/json";
    auto kept = redaction::apply_redaction_boundary(facts, body);
    ASSERT_EQ(kept.kind, redaction::BoundaryResult::Kind::kRewritten);
    auto json = nlohmann::json::parse(kept.body);
    EXPECT_EQ(json["csrf_token"], token);
    EXPECT_NE(json["email"], "sk-abcdefghijkl") << "other members are still redacted";

    facts.request_path = "/api/other";
    auto elsewhere = nlohmann::json::parse(redaction::apply_redaction_boundary(facts, body).body);
    EXPECT_NE(elsewhere["csrf_token"], token) << "only the identity route keeps it";
  }
  // Something that is not a token's form gets no exemption.
  redaction::ReplyFacts facts;
  facts.request_path = "/api/auth/me";
  facts.status = 200;
  facts.content_type = "application/json";
  auto result = redaction::apply_redaction_boundary(facts, R"({"csrf_token":"Bearer abcdefghijklmnop"})");
  EXPECT_EQ(nlohmann::json::parse(result.body)["csrf_token"].get<std::string>().find("abcdefghijklmnop"),
            std::string::npos);
}

struct ExposureCase {
  const char* name;
  AuthMode mode;
  std::string public_url;
  std::string bind_host;
  bool discovery;
  bool allowlist;
  nlohmann::json expected;  // members checked
};

TEST(AuthExposure, Table) {
  const ExposureCase cases[] = {
      {"password on localhost", AuthMode::Password, "http://localhost:8080", "127.0.0.1", false, true,
       {{"status", "ok"},
        {"degraded_reason", nullptr},
        {"access_mode", "gated"},
        {"bind_public", false},
        {"provider", "password"},
        {"public_url_host", "localhost"},
        {"callback_url_valid", true},
        {"cookie_secure_policy", "https-only"},
        {"dev_bypass_active", false},
        {"fail_closed_enforced", true}}},
      {"google without allow-list", AuthMode::Google, "https://Ombrel.Example.com//", "0.0.0.0", true, false,
       {{"status", "degraded"},
        {"degraded_reason", "no allowlisted operator identity is configured"},
        {"access_mode", "public"},
        {"bind_public", true},
        {"provider", "google-oidc"},
        {"public_url_host", "ombrel.example.com"},
        {"callback_url_valid", true},
        {"cookie_secure_policy", "always"},
        {"allowlist_configured", false},
        {"allowlist_count", 0}}},
      {"google without discovery", AuthMode::Google, "https://ombrel.example.com", "::", false, false,
       {{"status", "degraded"},
        {"degraded_reason", "OIDC issuer discovery is not resolved; the effective posture cannot be confirmed"},
        {"bind_public", true}}},
      {"hybrid", AuthMode::Hybrid, "https://ombrel.example.com", "LOCALHOST", true, true,
       {{"status", "ok"}, {"provider", "hybrid"}, {"bind_public", false}}},
      {"self-hosted", AuthMode::SelfHosted, "http://[::1]:9000", "::1", true, true,
       {{"status", "ok"}, {"provider", "self-hosted-oidc"}, {"access_mode", "gated"}, {"public_url_host", "[::1]"}}},
      {"dev bypass", AuthMode::DevBypass, "http://localhost:1421", "127.0.0.1", false, false,
       {{"status", "bypassed"},
        {"degraded_reason", nullptr},
        {"access_mode", "loopback-only"},
        {"provider", "none"},
        {"dev_bypass_active", true},
        {"streaming_requires_authentication", false},
        {"pty_requires_authentication", false},
        {"fail_closed_enforced", false},
        {"session_secret_configured", false}}},
      {"password with a host-less URL", AuthMode::Password, "mailto:x", "127.0.0.1", false, true,
       {{"status", "degraded"},
        {"degraded_reason", "the configured public URL has no resolvable host"},
        {"public_url_host", nullptr},
        {"callback_url_valid", false}}},
  };
  for (const ExposureCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    AuthConfig config = test::password_config(dir);
    config.mode = c.mode;
    config.public_url = c.public_url;
    config.bind_host = c.bind_host;
    if (c.discovery) config.oidc_discovery = records::OidcDiscovery{};
    if (!c.allowlist) config.allowed_emails.clear();
    if (c.mode == AuthMode::DevBypass) config.session_secret.clear();
    nlohmann::json body = auth_exposure_json(config);
    for (auto it = c.expected.begin(); it != c.expected.end(); ++it) {
      EXPECT_EQ(body[it.key()], it.value()) << it.key();
    }
    EXPECT_EQ(body.size(), 20u);
    EXPECT_EQ(body["session_ttl_seconds"], 43200);
    EXPECT_EQ(body["streaming_transport"], "sse");
    int active = 0;
    for (const auto& row : body["provider_matrix"]) {
      if (row["active"] == true) {
        ++active;
        EXPECT_EQ(row["provider"], body["provider"]);
      }
    }
    EXPECT_EQ(active, 1);
  }
}

}  // namespace
}  // namespace ombrel::auth
