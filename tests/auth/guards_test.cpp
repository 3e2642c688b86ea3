#include "auth/guard/guards.hpp"

#include "auth_env.hpp"
#include "auth_fixture.hpp"
#include "http/error_status.hpp"
#include "http/head/headers.hpp"

#include <gtest/gtest.h>

namespace ombrel::auth {
namespace {

http::Headers headers_of(std::vector<std::pair<std::string, std::string>> list) {
  http::Headers h;
  for (auto& [k, v] : list) h.add(k, v);
  return h;
}

std::string outcome(const GuardResult& r) {
  return r ? "ok" : std::to_string(http::common_error_statuses.status(r.error().code)) + " " + r.error().message;
}

TEST(SameOrigin, Table) {
  test::AuthEnv env;
  AuthConfig config = test::password_config(env.dir);
  env.env.set("OMBREL_PUBLIC_URL", "https://Ombrel.Example.com/app");
  env.env.set("OMBREL_DEPLOY_ALLOWED_HOSTS", " Deploy.Example.org , ops.example.net:8443, ,http://localhost:5173");
  read_guard_settings(config);
  const std::string label = "Deploy request";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
  };
  const Case cases[] = {
      {"public URL origin", {{"origin", "https://ombrel.example.com"}}, "ok"},
      {"public URL host on another port", {{"origin", "https://ombrel.example.com:8443"}},
       "403 Deploy request origin host is not allowed"},
      {"public URL host over http", {{"origin", "http://ombrel.example.com"}},
       "403 Deploy request origin host is not allowed"},
      {"the served origin", {{"origin", "http://localhost:8080"}}, "ok"},
      {"localhost on any other port", {{"origin", "http://localhost:3000"}},
       "403 Deploy request origin host is not allowed"},
      {"configured host, https", {{"origin", "https://deploy.example.org"}}, "ok"},
      {"configured host with its port", {{"origin", "https://ops.example.net:8443"}}, "ok"},
      {"configured host without its port", {{"origin", "https://ops.example.net"}},
       "403 Deploy request origin host is not allowed"},
      {"configured full origin", {{"origin", "http://localhost:5173"}}, "ok"},
      {"no hosted deployment unless configured", {{"origin", "https://ombrel.tovrin.cloud"}},
       "403 Deploy request origin host is not allowed"},
      {"desktop web view", {{"origin", "https://ombrel.localhost"}}, "ok"},
      {"app origin", {{"origin", "ombrel://app"}}, "ok"},
      {"null origin with a good referer", {{"origin", "NULL"}, {"referer", "https://ombrel.example.com/x"}},
       "403 Deploy request Origin header is not allowed"},
      {"origin not a URL", {{"origin", "not a url"}}, "403 Deploy request Origin header is not allowed"},
      {"foreign origin", {{"origin", "https://evil.example"}}, "403 Deploy request origin host is not allowed"},
      {"referer on an allowed origin", {{"referer", "https://ombrel.example.com/settings?x=1"}}, "ok"},
      {"app origin is no referer", {{"referer", "ombrel://app"}},
       "403 Deploy request requires same-origin Origin or Referer header"},
      {"blank origin falls back to referer", {{"origin", "  "}, {"referer", "https://deploy.example.org/"}}, "ok"},
      {"neither", {}, "403 Deploy request requires same-origin Origin or Referer header"},
      {"foreign referer", {{"referer", "https://evil.example/"}}, "403 Deploy request origin host is not allowed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(require_same_origin(config, headers_of(c.headers), label)), c.expected);
  }
  // The hosted host is a setting.
  env.env.set("OMBREL_HOSTED_HOST", "none");
  read_guard_settings(config);
  EXPECT_EQ(outcome(require_same_origin(config, headers_of({{"origin", "https://none"}}), label)),
            "403 Deploy request origin host is not allowed");
  env.env.set("OMBREL_HOSTED_HOST", "ombrel.acme.example");
  read_guard_settings(config);
  EXPECT_EQ(outcome(require_same_origin(config, headers_of({{"origin", "https://ombrel.acme.example"}}), label)), "ok");
}

TEST(GatewayAdmin, Token) {
  test::AuthEnv env;
  AuthConfig config = test::password_config(env.dir);
  const auto origin = std::pair<std::string, std::string>{"origin", "http://localhost:8080"};
  EXPECT_EQ(outcome(require_gateway_admin(config, headers_of({origin}))), "ok");
  EXPECT_EQ(outcome(require_gateway_admin(config, headers_of({}))),
            "403 Gateway admin request requires same-origin Origin or Referer header");
  env.env.set("OMBREL_GATEWAY_TOKEN", " gw-token ");
  read_guard_settings(config);
  EXPECT_EQ(outcome(require_gateway_admin(config, headers_of({origin}))),
            "401 Gateway admin request token is missing or invalid");
  EXPECT_EQ(outcome(require_gateway_admin(config, headers_of({origin, {"x-ombrel-gateway-token", "gw-tokeN"}}))),
            "401 Gateway admin request token is missing or invalid");
  EXPECT_EQ(outcome(require_gateway_admin(config, headers_of({origin, {"x-ombrel-gateway-token", "  gw-token "}}))),
            "ok");
}

TEST(PlatformName, Table) {
  EXPECT_EQ(normalize_platform_name("  Telegram_2 "), "telegram_2");
  for (const char* bad : {"", "   ", "-x", "a.b", "a b", "caf\xC3\xA9"}) {
    auto r = normalize_platform_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code, core::ErrorCode::invalid_input);
    EXPECT_EQ(r.error().message, "invalid platform");
  }
  EXPECT_EQ(normalize_host(" [::1]:8080 "), "::1");
  EXPECT_EQ(normalize_host("Example.COM:443"), "example.com");
  EXPECT_EQ(normalize_host("::1"), "::1");
  EXPECT_EQ(normalize_host("host:abc"), "host:abc");
  EXPECT_FALSE(normalize_host("  "));
  // A port alone leaves an empty host, which the callers skip.
  EXPECT_EQ(normalize_host(":808"), "");
}

}  // namespace
}  // namespace ombrel::auth
