#include "auth/guard/middleware.hpp"

#include "auth_env.hpp"
#include "auth_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ombrel::auth {
namespace {

namespace asio = boost::asio;
using test::handle;
using test::make_request;
using test::session_cookie;

// Echoes who was admitted and how.
asio::awaitable<http::Reply> whoami(http::Request& request) {
  std::string text;
  if (const AuthSession* s = request.extension<AuthSession>()) text = s->sub;
  if (request.extension<MobileBearerAuth>()) text += " +bearer";
  if (request.extension<ServiceTokenAuth>()) text += " +service";
  if (request.extension<VoiceTransportOrigin>()) text += " +voice";
  if (auto protocols = request.headers.get("sec-websocket-protocol")) text += " proto=" + std::string(*protocols);
  co_return http::text_reply(200, text);
}

http::Router guarded(const std::shared_ptr<AuthState>& state) {
  http::Router r;
  r.get("/api/things", &whoami);
  r.post("/api/things", &whoami);
  r.put("/api/things", &whoami);
  r.del("/api/things", &whoami);
  r.route("PATCH", "/api/things", &whoami);
  r.route("TRACE", "/api/things", &whoami);
  r.route("OPTIONS", "/api/things", &whoami);
  r.get("/page", &whoami);
  r.get("/api", &whoami);
  r.post("/auth/logout", &whoami);
  r.get(std::string(kVoiceTransportRoute), &whoami, kVoiceTransportRouteTraits);
  r.post(std::string(kTaskActivityRoute), &whoami, kTaskActivityRouteTraits);
  r.get(std::string(kTaskActivityRoute), &whoami);
  r.route_layer(csrf_guard(state));
  r.route_layer(authenticate_request(state));
  return r;
}

// A device token checker as mobile pairing registers one: "Bearer device-token".
CredentialChecker device_checker() {
  return [](http::Request& request) -> asio::awaitable<std::optional<AuthSession>> {
    auto h = request.headers.get("authorization");
    if (!h || *h != "Bearer device-token") co_return std::nullopt;
    request.insert_extension(MobileBearerAuth{});
    AuthSession s;
    s.sub = "mobile:device";
    s.provider = "mobile-pairing";
    co_return s;
  };
}

class AuthLayers : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::shared_ptr<AuthState> state = test::make_state(test::password_config(dir), ombrel::core::real_clock());
  // The token of the session in `cookie`: minting a second cookie here could
  // fall in the next second and carry another issue time.
  std::string csrf(const std::string& cookie) const {
    AuthSession s = *verify_session_cookie(test::kTestSecret, cookie.substr(15), state->now_seconds());
    return compute_csrf_token(test::kTestSecret, s);
  }
};

TEST_F(AuthLayers, CredentialPrecedence) {
  state->credential_checkers.push_back(device_checker());
  const http::Router app = guarded(state);
  const std::string good = session_cookie();
  const std::string forged = session_cookie(std::string(32, 'z'));
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body_or_location;
  };
  const Case cases[] = {
      {"nothing on an API path", "/api/things", {}, 401, R"({"error":"authentication required"})"},
      {"nothing on a page", "/page?a=1 b", {}, 307, "/login?next=%2Fpage%3Fa%3D1+b"},
      {"/api is a page path", "/api", {}, 307, "/login?next=%2Fapi"},
      {"cookie", "/api/things", {{"cookie", good}}, 200, "password:operator"},
      {"forged cookie", "/api/things", {{"cookie", forged}}, 401, R"({"error":"authentication required"})"},
      {"device beats cookie", "/api/things", {{"cookie", good}, {"authorization", "Bearer device-token"}}, 200,
       "mobile:device +bearer"},
      {"lower-case scheme falls through", "/api/things", {{"cookie", good}, {"authorization", "bearer device-token"}},
       200, "password:operator"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = make_request("GET", c.target, c.headers);
    http::Reply reply = handle(app, request);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 307) {
      EXPECT_EQ(reply.headers.get("location"), c.body_or_location);
    } else {
      EXPECT_EQ(reply.buffered_body(), c.body_or_location);
    }
  }
}

TEST_F(AuthLayers, LoginNextTarget) {
  EXPECT_EQ(login_next_target("/auth/logout", "", false), "/");
  EXPECT_EQ(login_next_target("/login", "next=/x", true), "/");
  EXPECT_EQ(login_next_target("//evil.example/x", "", false), std::nullopt);
  EXPECT_EQ(login_next_target("/a\\b", "", false), std::nullopt);
  EXPECT_EQ(login_next_target("", "", false), "/");
  EXPECT_EQ(login_next_target("/tasks", "", true), "/tasks?");
  EXPECT_EQ(login_next_target("/tasks", "id=7", true), "/tasks?id=7");
}

TEST_F(AuthLayers, DevelopmentBypass) {
  test::TempDir d;
  AuthConfig config = test::password_config(d);
  config.mode = AuthMode::DevBypass;
  config.session_secret.clear();
  auto bypass = test::make_state(config, ombrel::core::real_clock());
  bypass->credential_checkers.push_back(device_checker());
  const http::Router app = guarded(bypass);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"nothing", {{"host", "localhost:1421"}}, 200, "dev-bypass"},
      {"device still wins", {{"host", "127.0.0.1"}, {"authorization", "Bearer device-token"}}, 200,
       "mobile:device +bearer"},
      {"another name for this machine", {{"host", "evil.example:1421"}}, 403,
       R"({"error":"the development bypass only serves requests addressed to a loopback host"})"},
      {"no host at all", {{"host", ""}}, 403,
       R"({"error":"the development bypass only serves requests addressed to a loopback host"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = make_request("GET", "/api/things", c.headers);
    if (c.headers.front().second.empty()) request.headers.remove("host");
    http::Reply reply = handle(app, request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.buffered_body(), c.body);
  }
  // Unsafe methods still need the (shared) bypass token and a trusted origin.
  AuthSession dev;
  dev.provider = "dev-bypass";
  auto post = make_request("POST", "/api/things",
                           {{"host", "localhost:1421"},
                            {"origin", "http://localhost:8080"},
                            {"x-ombrel-csrf", compute_csrf_token("", dev)}});
  EXPECT_EQ(handle(app, post).status, 200);
}

TEST_F(AuthLayers, LoopbackHostHeaders) {
  for (const char* host : {"localhost", "LOCALHOST:1421", "127.0.0.1", "127.8.9.10:80", "[::1]:1421",
                           "ombrel.localhost", "0x7f.1"}) {
    EXPECT_TRUE(is_loopback_host_header(host)) << host;
  }
  for (const char* host : {"", "evil.example", "localhost.evil.example", "10.0.0.1", "[::2]", "localhost/x",
                           "user@localhost", "127.0.0.1 evil", "[::ffff:127.0.0.1]"}) {
    EXPECT_FALSE(is_loopback_host_header(host)) << host;
  }
}

TEST_F(AuthLayers, CsrfTable) {
  state->credential_checkers.push_back(device_checker());
  const http::Router app = guarded(state);
  const std::string cookie = session_cookie();
  const std::string token = csrf(cookie);
  const std::string other_token = compute_csrf_token(test::kTestSecret, AuthSession{"someone-else", "", "password", {}, {}, {}, {}});
  const std::string origin = "http://localhost:8080";
  struct Case {
    const char* name;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const std::string kAuth = R"({"error":"authentication required"})";
  const std::string kOrigin = R"({"error":"trusted Origin or Referer required"})";
  const std::string kToken = R"({"error":"CSRF token is missing or invalid"})";
  const Case cases[] = {
      {"POST, everything right", "POST", {{"cookie", cookie}, {"origin", origin}, {"x-ombrel-csrf", token}}, 200,
       "password:operator"},
      {"POST, token with blanks", "POST", {{"cookie", cookie}, {"origin", origin}, {"x-ombrel-csrf", "  " + token + "\t"}},
       200, "password:operator"},
      {"POST, no token", "POST", {{"cookie", cookie}, {"origin", origin}}, 403, kToken},
      {"POST, another session's token", "POST", {{"cookie", cookie}, {"origin", origin}, {"x-ombrel-csrf", other_token}},
       403, kToken},
      {"POST, token plus one", "POST", {{"cookie", cookie}, {"origin", origin}, {"x-ombrel-csrf", token + "x"}}, 403,
       kToken},
      {"POST, no origin", "POST", {{"cookie", cookie}, {"x-ombrel-csrf", token}}, 403, kOrigin},
      {"POST, untrusted origin", "POST",
       {{"cookie", cookie}, {"origin", "https://evil.example"}, {"x-ombrel-csrf", token}}, 403, kOrigin},
      {"POST, null origin with a trusted referer", "POST",
       {{"cookie", cookie}, {"origin", "null"}, {"referer", origin + "/x"}, {"x-ombrel-csrf", token}}, 403, kOrigin},
      {"POST, trusted referer alone", "POST",
       {{"cookie", cookie}, {"referer", origin + "/tasks?id=1"}, {"x-ombrel-csrf", token}}, 200, "password:operator"},
      {"POST, origin in capitals with default-port form", "POST",
       {{"cookie", cookie}, {"origin", "HTTP://LOCALHOST:8080"}, {"x-ombrel-csrf", token}}, 200, "password:operator"},
      {"POST, origin with credentials", "POST",
       {{"cookie", cookie}, {"origin", "http://u:p@localhost:8080"}, {"x-ombrel-csrf", token}}, 403, kOrigin},
      {"POST, ws origin", "POST", {{"cookie", cookie}, {"origin", "ws://localhost:8080"}, {"x-ombrel-csrf", token}}, 403,
       kOrigin},
      {"POST, app origin", "POST", {{"cookie", cookie}, {"origin", "ombrel://app"}, {"x-ombrel-csrf", token}}, 200,
       "password:operator"},
      {"DELETE without token", "DELETE", {{"cookie", cookie}, {"origin", origin}}, 403, kToken},
      {"PUT without token", "PUT", {{"cookie", cookie}, {"origin", origin}}, 403, kToken},
      {"PATCH without token", "PATCH", {{"cookie", cookie}, {"origin", origin}}, 403, kToken},
      {"TRACE without token", "TRACE", {{"cookie", cookie}, {"origin", origin}}, 403, kToken},
      {"GET needs nothing more", "GET", {{"cookie", cookie}}, 200, "password:operator"},
      {"OPTIONS needs nothing more", "OPTIONS", {{"cookie", cookie}}, 200, "password:operator"},
      {"device token, no origin, no token", "DELETE", {{"authorization", "Bearer device-token"}}, 200,
       "mobile:device +bearer"},
      {"no credential at all", "POST", {{"origin", origin}}, 401, kAuth},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = make_request(c.method, "/api/things", c.headers);
    http::Reply reply = handle(app, request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.buffered_body(), c.body);
  }
}

TEST_F(AuthLayers, VoiceTransportNeedsATrustedOrigin) {
  const http::Router app = guarded(state);
  const std::string cookie = session_cookie();
  auto with_origin = make_request("GET", "/api/collection/voice/sessions/c1/transport",
                                  {{"cookie", cookie}, {"origin", "http://localhost:8080"}});
  http::Reply ok = handle(app, with_origin);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.buffered_body(), "password:operator +voice");
  auto referer_only = make_request("GET", "/api/collection/voice/sessions/c1/transport",
                                   {{"cookie", cookie}, {"referer", "http://localhost:8080/"}});
  http::Reply refused = handle(app, referer_only);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.buffered_body(), "");
  auto plain_get = make_request("GET", "/api/things", {{"cookie", cookie}});
  EXPECT_EQ(handle(app, plain_get).buffered_body(), "password:operator") << "no marker elsewhere";
}

TEST_F(AuthLayers, TaskActivityBridgeToken) {
  test::ScopedEnv env;
  const std::string path = "/api/tasks/t1/activity";
  env.unset("OMBREL_TASK_ACTIVITY_TOKEN");
  AuthConfig settings;
  read_guard_settings(settings);
  state->credential_checkers.push_back(task_activity_token_checker(settings.task_activity_token, state->clock));
  {
    const http::Router app = guarded(state);
    auto request = make_request("POST", path, {{"x-ombrel-task-activity-token", "bridge-secret"}});
    EXPECT_EQ(handle(app, request).status, 401) << "no token configured admits nobody";
  }
  env.set("OMBREL_TASK_ACTIVITY_TOKEN", "  bridge-secret ");
  read_guard_settings(settings);
  state->credential_checkers.back() = task_activity_token_checker(settings.task_activity_token, state->clock);
  const http::Router app = guarded(state);
  struct Case {
    const char* name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const Case cases[] = {
      {"header token", "POST", path, {{"x-ombrel-task-activity-token", " bridge-secret "}}, 200},
      {"bearer token", "POST", path, {{"authorization", "Bearer bridge-secret"}}, 200},
      {"right header, wrong bearer", "POST", path,
       {{"x-ombrel-task-activity-token", "bridge-secret"}, {"authorization", "Bearer nope"}}, 200},
      {"wrong token", "POST", path, {{"x-ombrel-task-activity-token", "bridge-secreT"}}, 401},
      {"reading the route is not ingesting", "GET", path, {{"x-ombrel-task-activity-token", "bridge-secret"}}, 401},
      {"another route", "POST", "/api/things", {{"x-ombrel-task-activity-token", "bridge-secret"}}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = make_request(c.method, c.target, c.headers);
    http::Reply reply = handle(app, request);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 200) EXPECT_EQ(reply.buffered_body(), "service:task-activity-bridge +service");
  }
}

TEST_F(AuthLayers, FailuresAreAggregatedPerPath) {
  const http::Router app = guarded(state);
  for (int i = 0; i < 150; ++i) {
    auto request = make_request("GET", "/api/things");
    ASSERT_EQ(handle(app, request).status, 401);
  }
  auto lines = test::read_lines(state->config.auth_log_path);
  ASSERT_EQ(lines.size(), 2u);
  auto first = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(first["event"], "session_verify_failure");
  EXPECT_EQ(first["fields"], nlohmann::json::parse(R"({"path":"/api/things","reason":"missing_or_invalid_session"})"));
  auto aggregate = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(aggregate["fields"]["aggregate"], true);
  EXPECT_EQ(aggregate["fields"]["suppressed_count"], 100);
  EXPECT_EQ(aggregate["fields"]["path"], "/api/things");
}

TEST_F(AuthLayers, FailureSignaturesAreBounded) {
  http::Router app;
  app.get("/api/*rest", &whoami);
  app.route_layer(authenticate_request(state));
  for (int i = 0; i < 70; ++i) {
    auto request = make_request("GET", "/api/p" + std::to_string(i));
    ASSERT_EQ(handle(app, request).status, 401);
  }
  auto lines = test::read_lines(state->config.auth_log_path);
  EXPECT_EQ(lines.size(), 65u) << "64 signatures and the first of the shared bucket";
  // 99 more in the shared bucket bring its one aggregate record.
  for (int i = 0; i < 99; ++i) {
    auto request = make_request("GET", "/api/q" + std::to_string(i));
    handle(app, request);
  }
  lines = test::read_lines(state->config.auth_log_path);
  ASSERT_EQ(lines.size(), 66u);
  EXPECT_EQ(nlohmann::json::parse(lines.back())["fields"],
            nlohmann::json::parse(R"({"aggregate":true,"reason":"additional_failure_signatures",)"
                                  R"("signature_overflow":true,"suppressed_count":100})"));
}

TEST_F(AuthLayers, CheckRequestOrigin) {
  const AuthConfig& c = state->config;
  auto check = [&](std::vector<std::pair<std::string, std::string>> headers) {
    http::Headers h;
    for (auto& [k, v] : headers) h.add(k, v);
    return check_request_origin(c, h);
  };
  EXPECT_TRUE(check({{"origin", " http://localhost:8080/ "}}));
  EXPECT_FALSE(check({{"origin", "http://localhost:8443"}}));
  EXPECT_FALSE(check({{"origin", ""}, {"referer", "http://localhost:8080/"}})) << "an empty Origin decides";
  EXPECT_FALSE(check({{"origin", "http://localhost:8080\x01"}}));
  EXPECT_TRUE(check({{"referer", "http://localhost:8080/a?b#c"}}));
  EXPECT_FALSE(check({{"referer", "http://evil.example/?http://localhost:8080"}}));
  EXPECT_FALSE(check({}));

  auto app_origin = [](const char* origin) {
    http::Headers h;
    h.add("origin", origin);
    return is_trusted_app_origin(h);
  };
  EXPECT_TRUE(app_origin("ombrel://app"));
  EXPECT_TRUE(app_origin("https://ombrel.localhost"));
  EXPECT_FALSE(app_origin("ombrel://app/")) << "exact text only";
  EXPECT_FALSE(app_origin(" http://ombrel.localhost"));
  EXPECT_FALSE(app_origin("http://localhost:8080")) << "the public URL is not the app";
}

}  // namespace
}  // namespace ombrel::auth
