#include "http/redaction/redaction_boundary.hpp"

#include "http/routing/router.hpp"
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

TEST(RedactionBoundaryMiddleware, RoutesDeclareWhatTheyAlreadyRedacted) {
  static constexpr ombrel::redaction::KeptMember kNext[] = {{"next", "/"}, {"absent", "/"}};
  http::RouteTraits keeps;
  keeps.boundary.kept_members = kNext;
  http::RouteTraits passes;
  passes.boundary.whole_reply = true;

  const std::string body = R"({"next":"/settings/profile","other":"/settings/profile"})";
  http::Router router;
  router.post("/plain", answer(http::json_reply(body)));
  router.post("/login", answer(http::json_reply(body)), keeps);
  router.post("/login-failed", answer(http::json_reply(body, 400)), keeps);
  router.post("/redact", answer(http::json_reply(R"({"value":"/home/op/notes.txt","paths_masked":0})")), passes);
  router.layer(ombrel::http::redaction_boundary_middleware());

  auto body_of = [&](const char* path) {
    http::Request request("POST", path);
    return std::string(run_sync(router.handle(request)).buffered_body());
  };
  const std::string plain = body_of("/plain");
  EXPECT_EQ(plain.find("/settings/profile"), std::string::npos) << "the display rules apply elsewhere: " << plain;
  const std::string kept = body_of("/login");
  EXPECT_NE(kept.find(R"("next":"/settings/profile")"), std::string::npos) << kept;
  EXPECT_EQ(kept.find(R"("other":"/settings/profile")"), std::string::npos) << "only the declared member: " << kept;
  EXPECT_EQ(body_of("/login-failed"), plain) << "only the route's success reply";
  EXPECT_EQ(body_of("/redact"), R"({"value":"/home/op/notes.txt","paths_masked":0})");
}

TEST(RedactionBoundaryMiddleware, KeptMembersAtAnyDepthOnlyWithTheirPathForm) {
  static constexpr ombrel::redaction::KeptMember kEndpoint[] = {{"tts_status_endpoint", "/api/"}};
  http::RouteTraits traits;
  traits.boundary.kept_members = kEndpoint;
  // Kept two levels down and inside an array; the sibling, the same name
  // holding a host path, and the same name under a secret member are not.
  const std::string body =
      R"({"slash_command":{"state_changes":{"tts_status_endpoint":"/api/voice/tts/providers",)"
      R"("sibling":"/api/voice/tts/providers"}},)"
      R"("list":[{"tts_status_endpoint":"/api/a/b"},{"tts_status_endpoint":"/home/op/notes.txt"}],)"
      R"("secret":{"tts_status_endpoint":"/api/x/y"}})";
  http::Router router;
  router.post("/declared", answer(http::json_reply(body)), traits);
  router.post("/undeclared", answer(http::json_reply(body)));
  router.layer(ombrel::http::redaction_boundary_middleware());

  auto body_of = [&](const char* path) {
    http::Request request("POST", path);
    return std::string(run_sync(router.handle(request)).buffered_body());
  };
  EXPECT_EQ(body_of("/declared"),
            R"({"list":[{"tts_status_endpoint":"/api/a/b"},{"tts_status_endpoint":"notes.txt"}],"secret":"[REDACTED]",)"
            R"("slash_command":{"state_changes":{"sibling":"providers",)"
            R"("tts_status_endpoint":"/api/voice/tts/providers"}}})");
  const std::string undeclared = body_of("/undeclared");
  EXPECT_EQ(undeclared.find("/api/"), std::string::npos) << "only the declaring route: " << undeclared;
}
