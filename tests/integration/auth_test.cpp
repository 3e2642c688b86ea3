// Authentication of the real server binary: start-up refusals, password
// sign-in over HTTP, and the OpenID Connect start against the fake provider.

#include "support/child_process.hpp"
#include "support/fake_oidc.hpp"
#include "support/http_client.hpp"
#include "support/server_launcher.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include "support/test_paths.hpp"

using ombrel::test::FakeOidcProvider;
using ombrel::test::HttpClient;
using ombrel::test::HttpResponse;
using ombrel::test::ServerLauncher;

namespace {

// Runs the server with `extra` and expects the authentication refusal.
void expect_auth_refusal(std::map<std::string, std::string> extra, const std::string& message) {
  ombrel::test::TempDir dir;
  dir.write("dist/index.html", "<!doctype html>");
  std::map<std::string, std::string> env{{"HOME", dir.mkdir("home").string()},
                                         {"OMBREL_DATA_DIR", (dir.path() / "data").string()},
                                         {"OMBREL_DIST_DIR", (dir.path() / "dist").string()},
                                         {"OMBREL_API_PORT", std::to_string(ombrel::test::free_loopback_port())},
                                         {"OMBREL_WORKER_THREADS", "2"}};
  for (auto& [k, v] : extra) env[k] = v;
  auto result = ombrel::test::run_program(ombrel::test::server_binary(), env);
  ASSERT_TRUE(result.status.has_value());
  EXPECT_EQ(result.status->code, 78) << result.err;
  EXPECT_EQ(result.err, "[FATAL] Ombrel auth is not configured safely: " + message + "\n");
}

}  // namespace

TEST(AuthStartup, Refusals) {
  expect_auth_refusal({}, "OMBREL_PUBLIC_URL is required");
  expect_auth_refusal({{"OMBREL_AUTH_MODE", "kerberos"}},
                      "OMBREL_OIDC_PROVIDER must be `password`, `google`, `self-hosted`, or `hybrid`");
  // The refusal line passes redaction: a secret in a setting does not leak.
  expect_auth_refusal({{"AUTH_PASSWORD", "pw"}, {"OMBREL_PUBLIC_URL", "http://user:pass@localhost"}},
                      "OMBREL_PUBLIC_URL must not contain URL credentials");

  FakeOidcProvider provider;
  FakeOidcProvider::Behaviour b;
  b.discovery_status = 404;
  provider.set_behaviour(b);
  expect_auth_refusal({{"OMBREL_OIDC_PROVIDER", "self-hosted"},
                       {"OMBREL_OIDC_ISSUER", provider.issuer()},
                       {"OMBREL_OIDC_CLIENT_ID", provider.client_id},
                       {"OMBREL_PUBLIC_URL", "http://localhost:9"},
                       {"OMBREL_ALLOWED_EMAILS", "op@example.com"},
                       {"OMBREL_SESSION_SECRET", std::string(32, 's')}},
                      "OIDC discovery failed: HTTP status 404");
}

TEST(AuthServing, PasswordSignInOverHttp) {
  ServerLauncher server;
  ASSERT_TRUE(server.start()) << server.child().err();
  const std::string password = server.operator_password();
  ASSERT_EQ(password.size(), 24u);
  const std::string origin = "http://localhost:" + std::to_string(server.port());
  HttpClient c("127.0.0.1", server.port());

  EXPECT_EQ(c.get("/api/auth/me").status, 401);
  HttpResponse page = c.get("/settings");
  EXPECT_EQ(page.status, 404) << "the web client needs no session";
  HttpResponse guarded = c.post("/auth/logout", "");
  EXPECT_EQ(guarded.status, 307);
  EXPECT_EQ(guarded.header("location"), "/login?next=%2F");

  HttpResponse wrong = c.post("/auth/login/password", "username=operator&password=nope",
                              {{"content-type", "application/x-www-form-urlencoded"}});
  EXPECT_EQ(wrong.status, 303);
  EXPECT_EQ(wrong.header("location"), "/login?error=invalid_credentials&next=%2F");

  HttpResponse login = c.post("/auth/login/password", "username=operator&password=" + password + "&next=%2Ftasks",
                              {{"content-type", "application/x-www-form-urlencoded"}, {"origin", origin}});
  EXPECT_EQ(login.status, 303);
  EXPECT_EQ(login.header("location"), "/tasks");
  const std::string cookie = login.cookie("ombrel_session");
  ASSERT_FALSE(cookie.empty());

  HttpResponse me = c.get("/api/auth/me", {{"cookie", cookie}});
  ASSERT_EQ(me.status, 200);
  auto body = nlohmann::json::parse(me.body);
  EXPECT_EQ(body["email"], "operator@localhost");
  const std::string csrf = body["csrf_token"];

  HttpResponse exposure = c.get("/api/auth/exposure", {{"cookie", cookie}});
  EXPECT_EQ(nlohmann::json::parse(exposure.body)["status"], "ok");

  // The audit ledger is served behind the same session.
  EXPECT_EQ(c.get("/api/security/audit").status, 401);
  HttpResponse audit = c.get("/api/security/audit", {{"cookie", cookie}});
  EXPECT_EQ(audit.status, 200) << audit.body;
  EXPECT_NE(audit.body.find("\"records\""), std::string::npos) << audit.body;

  EXPECT_EQ(c.post("/auth/logout", "", {{"cookie", cookie}, {"origin", origin}}).status, 403);
  EXPECT_EQ(c.post("/auth/logout", "", {{"cookie", cookie}, {"origin", "http://localhost:1"}, {"x-ombrel-csrf", csrf}})
                .status,
            403);
  HttpResponse out = c.post("/auth/logout", "", {{"cookie", cookie}, {"origin", origin}, {"x-ombrel-csrf", csrf}});
  EXPECT_EQ(out.status, 307);
  EXPECT_EQ(out.header_all("set-cookie").size(), 2u);

  // The authentication log is owner-only.
  const std::string log = server.home() + "/.tovrin/logs/ombrel-auth.log";
  EXPECT_EQ(std::filesystem::status(log).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // The operator is told where the generated password is, never the password.
  server.stop();
  const std::string err = server.child().err();
  EXPECT_NE(err.find("generated an operator password"), std::string::npos) << err;
  EXPECT_NE(err.find(server.data_dir() + "/operator-credentials.txt"), std::string::npos) << err;
  EXPECT_EQ(err.find(password), std::string::npos);
}

TEST(AuthServing, OpenIdConnectSignIn) {
  FakeOidcProvider provider;
  ServerLauncher server({{"OMBREL_OIDC_PROVIDER", "self-hosted"},
                         {"OMBREL_OIDC_ISSUER", provider.issuer()},
                         {"OMBREL_OIDC_CLIENT_ID", provider.client_id},
                         {"OMBREL_PUBLIC_URL", "http://localhost:8080/"},
                         {"OMBREL_ALLOWED_EMAILS", provider.email},
                         {"OMBREL_SESSION_SECRET", std::string(32, 's')}});
  ASSERT_TRUE(server.start()) << server.child().err();
  HttpClient c("127.0.0.1", server.port());
  HttpResponse start = c.get("/auth/login?next=%2Ftasks");
  EXPECT_EQ(start.status, 307);
  const std::string location = start.header("location").value_or("");
  EXPECT_TRUE(location.starts_with(provider.issuer() + "/authorize?client_id=")) << location;
  EXPECT_NE(location.find("redirect_uri=http%3A%2F%2Flocalhost%3A8080%2Fauth%2Fcallback&"), std::string::npos);
  const std::string pkce = start.cookie("ombrel_pkce");
  ASSERT_FALSE(pkce.empty());

  // The provider approves and sends the browser back.
  HttpClient idp("127.0.0.1", provider.port());
  HttpResponse approved = idp.get(location.substr(location.find("/authorize")));
  ASSERT_EQ(approved.status, 302);
  const std::string back = approved.header("location").value_or("");
  HttpResponse done = c.get(back.substr(back.find("/auth/callback")), {{"cookie", pkce}});
  ASSERT_EQ(done.status, 307) << done.body;
  EXPECT_EQ(done.header("location"), "/tasks");
  const std::string session = done.cookie("ombrel_session");
  ASSERT_FALSE(session.empty());
  HttpResponse me = c.get("/api/auth/me", {{"cookie", session}});
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(nlohmann::json::parse(me.body)["provider"], "self-hosted-oidc");
  EXPECT_EQ(nlohmann::json::parse(me.body)["email"], provider.email);

  HttpResponse page = c.get("/login");
  EXPECT_NE(page.body.find("Continue with your identity provider"), std::string::npos);
  EXPECT_EQ(page.body.find("<form"), std::string::npos);
}
