#include "auth/login/local_path.hpp"
#include "auth/login/password_login.hpp"
#include "auth/routes.hpp"

#include "auth_fixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ombrel::auth {
namespace {

using test::make_request;

class PasswordLogin : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::shared_ptr<AuthState> state = test::make_state(test::password_config(dir), ombrel::core::real_clock());

  http::Router routes() {
    http::Router r;
    register_public_auth_routes(r, state, nullptr);
    return r;
  }

  http::Reply post_json(const std::string& body, const std::string& ip = "127.0.0.1",
                        const std::string& type = "application/json; charset=utf-8") {
    http::Router r = routes();
    auto request = make_request("POST", "/auth/login/password", {{"content-type", type}}, body);
    request.remote_ip = ip;
    return test::handle(r, request);
  }

  http::Reply post_form(const std::string& body, const std::string& ip = "127.0.0.1") {
    http::Router r = routes();
    auto request =
        make_request("POST", "/auth/login/password", {{"content-type", "application/x-www-form-urlencoded"}}, body);
    request.remote_ip = ip;
    return test::handle(r, request);
  }

  std::optional<AuthSession> session_of(const http::Reply& reply) {
    for (auto line : reply.headers.get_all("set-cookie")) {
      const std::string_view prefix = "ombrel_session=";
      if (!line.starts_with(prefix)) continue;
      const std::string_view value = line.substr(prefix.size(), line.find(';') - prefix.size());
      return verify_session_cookie(test::kTestSecret, value, state->now_seconds());
    }
    return std::nullopt;
  }
};

TEST_F(PasswordLogin, JsonRequests) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string reply;
    std::string sub;  // of the issued session, when one is
  };
  const Case cases[] = {
      {"blank user name", R"({"username":"  ","password":"correct horse"})", 200,
       R"({"authenticated":true,"email":"operator@localhost","next":"/"})", "password:operator"},
      {"user name in capitals", R"({"username":" OPERATOR ","password":"correct horse","next":"/tasks?x=1"})", 200,
       R"({"authenticated":true,"email":"OPERATOR@localhost","next":"/tasks?x=1"})", "password:OPERATOR"},
      {"array form", R"(["operator","correct horse","//evil.example"])", 200,
       R"({"authenticated":true,"email":"operator@localhost","next":"/"})", "password:operator"},
      {"password with a trailing space", R"({"password":"correct horse "})", 401, R"({"error":"invalid_credentials"})",
       ""},
      {"password one byte short", R"({"password":"correct hors"})", 401, R"({"error":"invalid_credentials"})", ""},
      {"right password, other user", R"({"username":"mallory","password":"correct horse"})", 401,
       R"({"error":"invalid_credentials"})", ""},
      {"no password", R"({"username":"operator"})", 401, R"({"error":"invalid_credentials"})", ""},
      {"a number", "42", 400, "", ""},
      {"user name twice", R"({"username":"a","username":"b","password":"correct horse"})", 400, "", ""},
      {"empty body", "", 400, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case from its own address, so the limiter never steps in.
    http::Reply reply = post_json(c.body, std::string("10.0.0.") + std::to_string(&c - cases));
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 400) {
      auto body = nlohmann::json::parse(reply.buffered_body());
      EXPECT_EQ(body["error"], "invalid_payload");
      EXPECT_TRUE(body["details"].is_string());
    } else {
      EXPECT_EQ(reply.buffered_body(), c.reply);
    }
    auto session = session_of(reply);
    EXPECT_EQ(session ? session->sub : "", c.sub);
    if (session) {
      EXPECT_EQ(session->provider, "password");
      EXPECT_EQ(session->name, "Operator");
      EXPECT_EQ((session->expires_at.seconds - session->issued_at.seconds).count(), 43200);
    }
  }
}

TEST_F(PasswordLogin, FormRequests) {
  http::Reply ok = post_form("username=operator&password=correct+horse&next=%2Ftasks%3Fid%3D7");
  EXPECT_EQ(ok.status, 303);
  EXPECT_EQ(ok.headers.get("location"), "/tasks?id=7");
  EXPECT_TRUE(session_of(ok));

  http::Reply wrong = post_form("username=operator&password=nope&next=%2Ftasks%3Fid%3D7", "10.0.0.2");
  EXPECT_EQ(wrong.status, 303);
  EXPECT_EQ(wrong.headers.get("location"), "/login?error=invalid_credentials&next=%2Ftasks%3Fid%3D7");
  EXPECT_FALSE(session_of(wrong));

  http::Reply twice = post_form("password=a&password=b", "10.0.0.3");
  EXPECT_EQ(twice.status, 303);
  EXPECT_EQ(twice.headers.get("location"), "/login?error=invalid_payload");

  // A media type in capitals is not JSON: the body is read as a form.
  http::Reply capitals = post_json("password=correct+horse", "10.0.0.4", "APPLICATION/JSON");
  EXPECT_EQ(capitals.status, 303);
  EXPECT_EQ(capitals.headers.get("location"), "/");

  // A return path with a line feed can never reach a Location header.
  http::Reply injected = post_form("password=correct+horse&next=%2Fa%0D%0ASet-Cookie%3A+x%3Dy", "10.0.0.5");
  EXPECT_EQ(injected.status, 303);
  EXPECT_EQ(injected.headers.get("location"), "/");
}

TEST_F(PasswordLogin, EventsAreLogged) {
  post_json(R"({"username":" Mallory ","password":"x"})", "10.0.0.9");
  post_json(R"({"password":"correct horse"})", "10.0.0.9");
  auto lines = test::read_lines(state->config.auth_log_path);
  ASSERT_EQ(lines.size(), 2u);
  auto failure = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(failure["event"], "login_failure");
  EXPECT_EQ(failure["fields"],
            nlohmann::json::parse(R"({"provider":"password","reason":"invalid_credentials","username":"Mallory"})"));
  auto success = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(success["event"], "login_success");
  EXPECT_EQ(success["fields"]["email"], "operator@localhost");
  EXPECT_EQ(success["fields"]["provider"], "password");
}

TEST_F(PasswordLogin, ModeAndConfiguration) {
  state->config.operator_password.reset();
  http::Reply missing = post_json(R"({"password":"x"})");
  EXPECT_EQ(missing.status, 503);
  EXPECT_EQ(missing.buffered_body(), "Operator password is not configured");
  state->config.mode = AuthMode::Google;
  http::Reply disabled = post_form("password=x");
  EXPECT_EQ(disabled.status, 400);
  EXPECT_EQ(disabled.buffered_body(), "Password authentication is not enabled on this server");
}

TEST_F(PasswordLogin, RepeatedFailuresAreBraked) {
  // Five failures from one address block it, whatever it sends next.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(post_json(R"({"password":"guess"})", "10.1.1.1").status, 401);
  http::Reply blocked = post_json(R"({"password":"correct horse"})", "10.1.1.1");
  EXPECT_EQ(blocked.status, 429);
  EXPECT_EQ(blocked.buffered_body(), R"({"error":"too_many_attempts"})");
  EXPECT_EQ(blocked.headers.get("retry-after"), "300");
  EXPECT_FALSE(session_of(blocked));
  http::Reply blocked_form = post_form("password=correct+horse", "10.1.1.1");
  EXPECT_EQ(blocked_form.status, 429);
  EXPECT_EQ(blocked_form.content_type(), "text/html; charset=utf-8");
  // Another address is not affected.
  EXPECT_EQ(post_json(R"({"password":"correct horse"})", "10.1.1.2").status, 200);
  // A success clears an address's earlier failures.
  for (int i = 0; i < 4; ++i) post_json(R"({"password":"guess"})", "10.1.1.3");
  EXPECT_EQ(post_json(R"({"password":"correct horse"})", "10.1.1.3").status, 200);
  EXPECT_EQ(post_json(R"({"password":"guess"})", "10.1.1.3").status, 401);
  EXPECT_EQ(post_json(R"({"password":"correct horse"})", "10.1.1.3").status, 200);
}

TEST_F(PasswordLogin, CrossSiteOriginIsRefusedBeforeCounting) {
  auto post_from = [&](std::vector<std::pair<std::string, std::string>> headers, const std::string& password) {
    headers.emplace_back("content-type", "application/x-www-form-urlencoded");
    auto request = make_request("POST", "/auth/login/password", std::move(headers), "password=" + password);
    http::Router r = routes();
    return test::handle(r, request);
  };
  // A page elsewhere posting wrong passwords in the operator's name counts
  // nothing against the operator's address.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(post_from({{"origin", "https://evil.example"}}, "guess").status, 403);
    EXPECT_EQ(post_from({{"referer", "https://evil.example/page"}}, "guess").status, 403);
    EXPECT_EQ(post_from({{"origin", "null"}}, "guess").status, 403);
  }
  EXPECT_EQ(post_from({{"origin", "http://localhost:8080"}}, "correct+horse").status, 303);
  EXPECT_EQ(post_from({{"referer", "http://localhost:8080/login?next=%2F"}}, "correct+horse").status, 303);
  EXPECT_EQ(post_from({}, "correct+horse").status, 303) << "clients that are not browsers send neither header";
}

TEST(LoginRateLimiter, WindowsAndOverallLimit) {
  core::ManualClock clock;
  LoginRateLimiter limiter(LoginLimits{.per_address = 3, .overall = 5, .window = std::chrono::seconds(60),
                                       .block = std::chrono::seconds(120)},
                           clock);
  limiter.record_failure("a");
  limiter.record_failure("a");
  clock.advance(std::chrono::seconds(61));
  limiter.record_failure("a");
  EXPECT_FALSE(limiter.retry_after("a")) << "failures outside the window are forgotten";
  limiter.record_failure("a");
  limiter.record_failure("a");
  EXPECT_EQ(limiter.retry_after("a"), std::chrono::seconds(120));
  clock.advance(std::chrono::seconds(119));
  EXPECT_EQ(limiter.retry_after("a"), std::chrono::seconds(1));
  clock.advance(std::chrono::seconds(1));
  EXPECT_FALSE(limiter.retry_after("a"));
  // Many addresses together: the overall brake holds back the addresses
  // that fail, never one that has not.
  for (const char* address : {"b", "c", "d", "e"}) limiter.record_failure(address);
  EXPECT_FALSE(limiter.retry_after("b"));
  limiter.record_failure("f");
  EXPECT_EQ(limiter.retry_after("b"), std::chrono::seconds(120));
  EXPECT_EQ(limiter.retry_after("f"), std::chrono::seconds(120));
  EXPECT_FALSE(limiter.retry_after("z")) << "failures elsewhere lock nobody out";
  EXPECT_FALSE(limiter.retry_after("a")) << "an address whose own block has ended";
  limiter.record_failure("z");
  EXPECT_EQ(limiter.retry_after("z"), std::chrono::seconds(120)) << "one failure joins the brake";
  clock.advance(std::chrono::seconds(61));
  EXPECT_FALSE(limiter.retry_after("b")) << "its failure has left the window";
}

TEST_F(PasswordLogin, LoginPage) {
  http::Router r = routes();
  auto get = [&](const std::string& target) {
    auto request = make_request("GET", target);
    return test::handle(r, request);
  };
  http::Reply page = get("/login?next=%2Fx%22%3E&error=invalid_credentials");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type(), "text/html; charset=utf-8");
  const std::string html(page.buffered_body());
  EXPECT_NE(html.find("<title>Ombrel Login</title>"), std::string::npos);
  EXPECT_NE(html.find("Invalid username or password. Please try again."), std::string::npos);
  EXPECT_NE(html.find(R"(<input type="hidden" name="next" value="/x&quot;&gt;">)"), std::string::npos);
  EXPECT_NE(html.find(R"(name="username" value="operator")"), std::string::npos);
  EXPECT_NE(html.find("Sign In to Ombrel"), std::string::npos);
  EXPECT_EQ(html.find("Continue with"), std::string::npos);

  EXPECT_EQ(std::string(get("/login?error=invalid_payload").buffered_body()).find("Invalid username"),
            std::string::npos);
  EXPECT_EQ(get("/login?next=a&next=b").status, 400) << "a parameter given twice";

  state->config.mode = AuthMode::Hybrid;
  const std::string hybrid(get("/login?next=/a%20b").buffered_body());
  EXPECT_NE(hybrid.find("Sign In to Ombrel"), std::string::npos);
  EXPECT_NE(hybrid.find(R"(<span>or</span>)"), std::string::npos);
  EXPECT_NE(hybrid.find(R"(href="/auth/login?next=%2Fa+b">Continue with Password or Google</a>)"), std::string::npos);

  state->config.mode = AuthMode::Google;
  const std::string google(get("/login").buffered_body());
  EXPECT_EQ(google.find("<form"), std::string::npos);
  EXPECT_NE(google.find("Continue with Google"), std::string::npos);
  state->config.mode = AuthMode::SelfHosted;
  EXPECT_NE(std::string(get("/login").buffered_body()).find("Continue with your identity provider"), std::string::npos);

  state->config.mode = AuthMode::DevBypass;
  http::Reply bypass = get("/login?next=/tasks");
  EXPECT_EQ(bypass.status, 307);
  EXPECT_EQ(bypass.headers.get("location"), "/tasks");
  EXPECT_EQ(get("/login?next=%2F%0Aevil").headers.get("location"), "/");
}

TEST(SafeLocalRedirectPath, Table) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/", "/"},
      {"  /tasks?x=1 ", "/tasks?x=1"},
      {"", std::nullopt},
      {"tasks", std::nullopt},
      {"//evil.example", std::nullopt},
      {"/a\\b", std::nullopt},
      {"https://evil.example/", std::nullopt},
      {"/a\nb", std::nullopt},
      {"/a\rb", std::nullopt},
      {"/a\x7f", std::nullopt},
      {"/a\xC2\x85" "b", std::nullopt},
      {"/caf\xC3\xA9", "/caf\xC3\xA9"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(safe_local_redirect_path(text), expected) << text;
}

}  // namespace
}  // namespace ombrel::auth
