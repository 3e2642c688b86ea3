#include "calls/voice_service_action.hpp"

#include <gtest/gtest.h>

#include "chat/service.hpp"
#include "voice_tools_fixture.hpp"

namespace ombrel::calls {
namespace {

using nlohmann::json;

class VoiceServiceAction : public ::testing::Test, public test::VoiceToolsFixture {
 protected:
  VoiceServiceAction() {
    add_chat("s1", "work");
    call = open_call();
    std::lock_guard lock(chat->voice().grants().mutex);
    chat->voice().grants().calls[grant] = call;
  }

  http::Reply post(std::optional<std::string> grant_header, std::string body,
                   std::string content_type = "application/json") {
    http::Request request("POST", "/api/voice/service-action");
    if (grant_header) request.headers.set("x-ombrel-voice-grant", *grant_header);
    if (!content_type.empty()) request.headers.set("content-type", content_type);
    request.body = std::move(body);
    return on_runtime(run_voice_service_action(room, request));
  }

  static void expect_reply(const http::Reply& reply, std::uint16_t status, std::string_view body, const char* what) {
    EXPECT_EQ(reply.status, status) << what;
    EXPECT_EQ(reply.buffered_body(), body) << what;
  }

  const std::string grant = std::string(32, 'a') + std::string(32, '0');
  std::shared_ptr<voice::VoiceSession> call;
};

TEST_F(VoiceServiceAction, GrantAndBodyChecks) {
  const std::string list = R"({"request_id":"r1","op":"list"})";
  const std::string required = R"({"error":"voice grant required"})";
  const std::string inactive = R"({"error":"voice grant is not active"})";
  struct Case {
    const char* what;
    std::optional<std::string> grant;
    std::string body;
    std::uint16_t status;
    std::string reply;
  };
  const Case cases[] = {
      {"no header", std::nullopt, list, 401, required},
      {"63 digits", grant.substr(1), list, 401, required},
      {"65 digits", grant + "0", list, 401, required},
      {"a letter beyond f", "g" + grant.substr(1), list, 401, required},
      {"never issued", std::string(64, 'b'), list, 403, inactive},
      {"upper-case form of an issued grant", std::string(32, 'A') + std::string(32, '0'), list, 403, inactive},
      {"an extra key", grant, R"({"request_id":"r1","op":"list","x":1})", 403, inactive},
      {"a duplicate key", grant, R"({"request_id":"r1","op":"list","op":"send"})", 403, inactive},
      {"an unknown op", grant, R"({"request_id":"r2","op":"drop"})", 200,
       R"({"error":"Unknown voice operation or request id","ok":false,"request_id":"r2"})"},
  };
  for (const auto& c : cases) expect_reply(post(c.grant, c.body), c.status, c.reply, c.what);

  auto ok = post(grant, list);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(json::parse(ok.buffered_body())["ok"], true);
}

TEST_F(VoiceServiceAction, BodyReaderRefusesFirst) {
  EXPECT_EQ(post(std::nullopt, R"({"request_id":"r1","op":"list"})", "text/plain").status, 415);
  EXPECT_EQ(post(std::nullopt, "{not json").status, 400);
  http::Request big("POST", "/api/voice/service-action");
  big.headers.set("content-type", "application/json");
  big.mark_body_limit_exceeded();
  EXPECT_EQ(on_runtime(run_voice_service_action(room, big)).status, 413);

  http::Router router;
  register_voice_service_action_route(router, std::make_shared<const CallsRoom>(room));
  ASSERT_EQ(router.route_listing().size(), 1u);
  EXPECT_EQ(router.route_listing()[0].body_limit, kVoiceServiceActionBodyLimit);
}

TEST_F(VoiceServiceAction, RevokedGrantAndEndedCallAreInactive) {
  const std::string list = R"({"request_id":"r1","op":"list"})";
  chat->voice().drop_grant(grant);
  EXPECT_EQ(post(grant, list).status, 403);
  chat->voice().grants().calls[grant] = call;
  call->deactivate();
  EXPECT_EQ(post(grant, list).status, 403);
}

TEST_F(VoiceServiceAction, SharesTheCallsRequestIds) {
  // An id first used on the socket (the same dispatcher) is known here.
  voice::Action listing;
  listing.request_id = "r1";
  listing.op = "list";
  auto first = on_runtime(dispatch_voice_tool_request(room, listing, *call));
  ASSERT_TRUE(first);
  auto reused = post(grant, R"({"request_id":"r1","op":"status","session_id":"s1","agent_id":"work"})");
  EXPECT_EQ(reused.status, 200);
  EXPECT_EQ(json::parse(reused.buffered_body())["error"], kVoiceRequestIdReused);
  auto same = post(grant, R"({"request_id":"r1","op":"list"})");
  EXPECT_EQ(json::parse(same.buffered_body())["value"], *first);
}

}  // namespace
}  // namespace ombrel::calls
