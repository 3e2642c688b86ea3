#include "http/routing/cors.hpp"
#include "http/routing/router.hpp"

#include "support/async.hpp"
#include "server_fixture.hpp"

#include <gtest/gtest.h>

namespace ombrel::http {
namespace {

namespace asio = boost::asio;

const std::vector<std::string> kOrigins = {"http://webview.localhost", "https://webview.localhost", "ombrel://app",
                                           "http://localhost:1420"};

Router cors_app(int* handler_calls) {
  Router app;
  app.get("/health", [handler_calls](Request&) -> asio::awaitable<Reply> {
    ++*handler_calls;
    co_return text_reply(200, "ok");
  });
  app.get("/varies", [](Request&) -> asio::awaitable<Reply> {
    Reply reply = text_reply(200, "v");
    reply.headers.set("vary", "accept-encoding");
    reply.headers.set("access-control-allow-credentials", "false");
    co_return reply;
  });
  app.fallback([handler_calls](Request&) -> asio::awaitable<Reply> {
    ++*handler_calls;
    co_return empty_reply(404);
  });
  app.layer(cors_layer(CorsPolicy{kOrigins}));
  return app;
}

Reply send(const Router& app, std::string method, std::string target, test::HeaderList headers = {}) {
  Request request(std::move(method), std::move(target));
  for (auto& [n, v] : headers) request.headers.add(n, v);
  return test::run_sync(app.handle(request));
}

TEST(Cors, PreflightsAreAnsweredHereForEveryPathAndOrigin) {
  int calls = 0;
  Router app = cors_app(&calls);
  struct Case {
    const char* target;
    const char* origin;  // nullptr: no origin header
    const char* allow_origin;
  };
  const Case cases[] = {
      {"/api/messages/stream", "http://localhost:1420", "http://localhost:1420"},
      {"/api/config", "ombrel://app", "ombrel://app"},
      {"/api/config", "https://public.example", nullptr},
      {"/api/config", "http://localhost:1421", nullptr},
      {"/api/config", "OMBREL://app", nullptr},
      {"/api/config", "http://localhost:1420/", nullptr},
      {"/api/config", " ombrel://app", nullptr},
      {"/not-a-route", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " from " + (c.origin ? c.origin : "(none)"));
    test::HeaderList headers = {{"access-control-request-method", "POST"}};
    if (c.origin) headers.emplace_back("Origin", c.origin);
    Reply r = send(app, "OPTIONS", c.target, headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.buffered_body(), "");
    EXPECT_EQ(r.headers.get("access-control-allow-origin").value_or("<none>"),
              c.allow_origin ? c.allow_origin : "<none>");
    EXPECT_EQ(r.headers.get("access-control-allow-credentials").value_or(""), "true");
    EXPECT_EQ(r.headers.get("access-control-allow-methods").value_or(""), "GET,POST,PUT,PATCH,DELETE,OPTIONS");
    EXPECT_EQ(r.headers.get("access-control-allow-headers").value_or(""),
              "accept,authorization,content-type,origin,x-ombrel-deploy-token,x-ombrel-csrf");
    EXPECT_EQ(r.headers.get("vary").value_or(""),
              "origin, access-control-request-method, access-control-request-headers");
    EXPECT_FALSE(r.headers.contains("access-control-max-age"));
    EXPECT_FALSE(r.headers.contains("access-control-allow-private-network"));
  }
  EXPECT_EQ(calls, 0);
}

TEST(Cors, OtherRequestsPassAndGainHeaders) {
  int calls = 0;
  Router app = cors_app(&calls);
  Reply r = send(app, "GET", "/health", {{"Origin", "ombrel://app"}});
  EXPECT_EQ(r.buffered_body(), "ok");
  EXPECT_EQ(r.headers.get("access-control-allow-origin").value_or(""), "ombrel://app");
  EXPECT_EQ(r.headers.get("access-control-allow-credentials").value_or(""), "true");
  EXPECT_EQ(r.headers.get("access-control-expose-headers").value_or(""), "x-request-id,x-security-audit-error");
  EXPECT_FALSE(r.headers.contains("access-control-allow-methods"));

  Reply no_origin = send(app, "GET", "/health");
  EXPECT_FALSE(no_origin.headers.contains("access-control-allow-origin"));
  EXPECT_EQ(no_origin.headers.get("access-control-allow-credentials").value_or(""), "true");
  EXPECT_EQ(no_origin.headers.get("vary").value_or(""),
            "origin, access-control-request-method, access-control-request-headers");

  // The reply's own vary stays beside the policy's; other headers are replaced.
  Reply varies = send(app, "GET", "/varies", {{"Origin", "https://elsewhere.example"}});
  EXPECT_EQ(varies.headers.get_all("vary"),
            (std::vector<std::string_view>{"accept-encoding",
                                           "origin, access-control-request-method, access-control-request-headers"}));
  EXPECT_EQ(varies.headers.get_all("access-control-allow-credentials"), (std::vector<std::string_view>{"true"}));
  EXPECT_FALSE(varies.headers.contains("access-control-allow-origin"));

  // The fallback is wrapped too.
  EXPECT_EQ(send(app, "GET", "/nowhere").headers.get("access-control-allow-credentials").value_or(""), "true");
  EXPECT_EQ(calls, 3);
}

using CorsOverHttp = test::ServerFixture;

TEST_F(CorsOverHttp, PreflightOnTheWire) {
  int calls = 0;
  serve(cors_app(&calls));
  auto c = client();
  auto r = c->request("OPTIONS", "/api/config",
                      {{"Origin", "http://localhost:1420"}, {"Access-Control-Request-Method", "DELETE"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-length").value_or(""), "0");
  EXPECT_EQ(r.header("access-control-allow-origin").value_or(""), "http://localhost:1420");
  EXPECT_EQ(c->get("/health", {{"Origin", "ombrel://app"}}).header("access-control-allow-origin").value_or(""),
            "ombrel://app");
}

}  // namespace
}  // namespace ombrel::http
