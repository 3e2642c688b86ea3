#include "http/redaction_boundary.hpp"

#include "http/router.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace http = ombrel::http;
using ombrel::test::run_sync;

namespace {

http::Handler answer(http::Reply reply) {
  auto shared = std::make_shared<http::Reply>(std::move(reply));
  return [shared](http::Request&) -> boost::asio::awaitable<http::Reply> { co_return *shared; };
}

http::Reply with_marker(http::Reply reply) {
  reply.credential_egress = true;
  return reply;
}

}  // namespace

TEST(RedactionBoundaryMiddleware, RewritesOnlyTextJsonReplies) {
  const std::string secret = R"({"z":"Bearer abcdefghijklmnopqrstuvwxyz012345","a":1})";
  auto shared_body = std::make_shared<const std::string>(secret);
  http::Reply shared_reply(200);
  shared_reply.headers.set("content-type", "application/json");
  shared_reply.body = http::SharedBody{shared_body, 0, shared_body->size()};

  http::Router router;
  router.get("/json", answer(http::json_reply(secret)));
  router.get("/text", answer(http::text_reply(200, secret)));
  router.get("/static.json", answer(shared_reply));
  router.get("/empty", answer(http::json_reply("", 204)));
  router.post("/api/pairing/poll", answer(with_marker(http::json_reply(secret))));
  router.post("/api/pairing/poll-other", answer(with_marker(http::json_reply(secret))));
  router.layer(ombrel::http::redaction_boundary_middleware());

  struct Case {
    const char* method;
    const char* path;
    int status;
    bool redacted;  // the token replaced and members sorted
  };
  for (const Case& c : {Case{"GET", "/json", 200, true}, Case{"GET", "/text", 200, false},
                        Case{"GET", "/static.json", 200, false}, Case{"POST", "/api/pairing/poll", 200, false},
                        Case{"POST", "/api/pairing/poll-other", 200, true}}) {
    http::Request request(c.method, c.path);
    http::Reply reply = run_sync(router.handle(request));
    EXPECT_EQ(reply.status, c.status) << c.path;
    EXPECT_FALSE(reply.credential_egress) << c.path;
    std::string body(reply.buffered_body());
    if (c.redacted) {
      EXPECT_EQ(body, R"({"a":1,"z":"[REDACTED]"})") << c.path;
    } else {
      EXPECT_EQ(body, secret) << c.path;
    }
  }

  http::Request empty("GET", "/empty");
  http::Reply failed = run_sync(router.handle(empty));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.buffered_body(), R"({"error":"Response redaction failed"})");
}
