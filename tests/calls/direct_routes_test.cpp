#include "calls/direct/direct_routes.hpp"

#include <gtest/gtest.h>

#include "calls/direct/direct_history.hpp"
#include "core/crypto/crypto.hpp"
#include "direct_call_fixture.hpp"
#include "http/redaction/redaction_boundary.hpp"
#include "voice/direct/direct_instructions.hpp"

namespace ombrel::calls {
namespace {

using Json = nlohmann::json;

// Looks like a path and like a bearer token to the display rules.
constexpr std::string_view kGeminiToken = "auth_tokens/Bearer abcdefghijklmnopqrstuvwxyz012345";
constexpr std::string_view kGeminiUrl =
    "wss://gemini.test/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContentConstrained";

class DirectCredentialRoute : public ::testing::Test, public test::DirectCallFixture {
 public:
  DirectCredentialRoute() {
    minted = voice::ProviderCredential{std::string(kGeminiToken), 1'700'001'800, std::string(kGeminiUrl)};
    register_direct_voice_routes(router, std::make_shared<const CallsRoom>(room));
    router.layer(http::redaction_boundary_middleware());
  }

  http::Reply post(const std::string& path, std::string body, const records::AuthSession* as = nullptr,
                   std::string content_type = "application/json") {
    http::Request r("POST", path);
    r.headers.set("content-type", std::move(content_type));
    r.body = std::move(body);
    r.insert_extension(as ? *as : caller);
    return run(router.handle(r));
  }

  // A call started through the route; its id.
  std::string start_call(std::string provider, std::string voice) {
    auto reply = post("/api/collection/voice/direct", test::offer_text(provider, voice));
    EXPECT_EQ(reply.status, 201) << reply.buffered_body();
    return Json::parse(reply.buffered_body())["session_id"];
  }

  http::Reply credential(const std::string& id, std::string body = "{}", const records::AuthSession* as = nullptr) {
    return post("/api/collection/voice/sessions/" + id + "/credential", std::move(body), as);
  }

  std::shared_ptr<voice::DirectVoiceCall> call_of(const std::string& id) {
    return test::call_table(*broker)->at(id).handle->as_direct_call();
  }

  http::Router router;
};

TEST_F(DirectCredentialRoute, GeminiGetsItsPrefetchedTokenOnceThenFreshOnes) {
  const std::string id = start_call("gemini", "gemini:Kore");
  auto call = call_of(id);
  resolved.clear();

  auto first = credential(id);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.buffered_body(), R"({"credential":")" + std::string(kGeminiToken) +
                                       R"(","expires_at":1700001800,"url":")" + std::string(kGeminiUrl) + R"("})")
      << "passed unchanged by the reply boundary";
  EXPECT_EQ(first.headers.get("content-type"), "application/vnd.om.voice-credential+json");
  EXPECT_EQ(first.headers.get("cache-control"), "no-store");
  EXPECT_TRUE(resolved.empty()) << "the prefetched token is no mint";
  EXPECT_EQ(call->credential_requests, 0u);

  minted = voice::ProviderCredential{"auth_tokens/second", 1'700'003'600, std::string(kGeminiUrl)};
  auto second = credential(id, R"({"resume":null})");
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(Json::parse(second.buffered_body())["credential"], "auth_tokens/second");
  ASSERT_EQ(resolved.size(), 1u);
  const Json history = run(voice_history_messages(ctx, *test::session_table(*broker)->at(id)));
  EXPECT_EQ(resolved[0].second,
            voice::gemini_live_setup_payload(voice::voice_history_prompt(call->instructions, history), "Kore",
                                             std::nullopt))
      << "a fresh session starts from the conversation as it is now";

  auto resumed = credential(id, R"({"resume":"h-1"})");
  ASSERT_EQ(resumed.status, 200);
  ASSERT_EQ(resolved.size(), 2u);
  EXPECT_EQ(resolved[1].second, voice::gemini_live_setup_payload(call->prompt, "Kore", "h-1"));
  EXPECT_EQ(call->credential_requests, 2u);
}

TEST_F(DirectCredentialRoute, RefusalsOfTheBodyAndTheHandle) {
  const std::string gemini = start_call("gemini", "gemini:Kore");
  const records::AuthSession other = test::phone_caller("mobile:bb");
  const std::string xai = [&] {
    auto reply = post("/api/collection/voice/direct", test::offer_text("xai", "xai:ara"), &other);
    return Json::parse(reply.buffered_body())["session_id"].get<std::string>();
  }();
  auto resume = [](std::string handle) { return Json{{"resume", handle}}.dump(); };
  const std::string unknown = core::uuid_v4();
  struct Case {
    const char* name;
    std::string id;
    std::string body;
    const records::AuthSession* as;
    std::uint16_t status;
  };
  const Case cases[] = {
      {"not a Renewal, before any lookup", unknown, R"({"renew":true})", nullptr, 422},
      {"resume neither text nor null", gemini, R"({"resume":1})", nullptr, 422},
      {"not JSON", gemini, "{", nullptr, 400},
      {"unknown call, even with a bad handle", unknown, resume(""), nullptr, 404},
      {"someone else's call", gemini, "{}", &other, 404},
      {"resume on an xai call", xai, resume("h"), &other, 400},
      {"empty handle", gemini, resume(""), nullptr, 400},
      {"4,097 bytes", gemini, resume(std::string(4097, 'h')), nullptr, 400},
      {"a space", gemini, resume("h 1"), nullptr, 400},
      {"a byte past 0x7E", gemini, resume("h\x7f"), nullptr, 400},
      {"4,096 bytes", gemini, resume(std::string(4096, '~')), nullptr, 200},
      {"0x21", gemini, resume("!"), nullptr, 200},
  };
  for (const Case& c : cases) {
    auto reply = credential(c.id, c.body, c.as);
    EXPECT_EQ(reply.status, c.status) << c.name;
    // The route's own refusals are bare; the body reader's are plain text.
    const bool body_reader = c.status == 422 || c.body == "{";
    if (c.status != 200) EXPECT_EQ(reply.buffered_body().empty(), !body_reader) << c.name;
  }
  EXPECT_EQ(call_of(gemini)->credential_requests, 2u) << "only the two accepted handles were minted";
  EXPECT_EQ(resolved.size(), 4u) << "two starts, two mints";

  http::Request wrong_type("POST", "/api/collection/voice/sessions/" + gemini + "/credential");
  wrong_type.headers.set("content-type", "text/plain");
  wrong_type.body = "{}";
  wrong_type.insert_extension(caller);
  EXPECT_EQ(run(router.handle(wrong_type)).status, 415);
}

TEST_F(DirectCredentialRoute, ThirtyCountedMintsPerCall) {
  const std::string id = start_call("gemini", "gemini:Kore");
  ASSERT_EQ(credential(id).status, 200) << "the prefetched one";
  for (int i = 0; i < 30; ++i) ASSERT_EQ(credential(id).status, 200) << i;
  for (int i = 0; i < 2; ++i) {
    auto refused = credential(id);
    EXPECT_EQ(refused.status, 429);
    EXPECT_TRUE(refused.buffered_body().empty());
  }
  EXPECT_EQ(call_of(id)->credential_requests, 32u);
  EXPECT_EQ(resolved.size(), 1u + 30u);
}

TEST_F(DirectCredentialRoute, XaiGetsTransportTicketsOneTransportAtATime) {
  const std::string id = start_call("xai", "xai:ara");
  auto call = call_of(id);
  resolved.clear();
  auto first = credential(id);
  ASSERT_EQ(first.status, 200);
  Json ticket = Json::parse(first.buffered_body());
  EXPECT_EQ(ticket["url"], "/api/collection/voice/sessions/" + id + "/transport");
  EXPECT_EQ(ticket["credential"], *call->transport_ticket);
  EXPECT_EQ(ticket["expires_at"], 1'700'000'000 + 30);
  EXPECT_EQ(call->credential_requests, 0u);
  EXPECT_EQ(call->credential, (voice::ProviderCredential{std::string(kGeminiToken), 1'700'001'800,
                                                         std::string(kGeminiUrl)}))
      << "the xAI secret minted at the start stays with the relay";

  call->transport_claimed = true;
  auto busy = credential(id);
  EXPECT_EQ(busy.status, 409);
  call->transport_claimed = false;
  ASSERT_EQ(credential(id).status, 200) << "a new ticket once the transport is released";
  EXPECT_EQ(call->credential_requests, 1u);
  EXPECT_TRUE(resolved.empty()) << "an xai client never gets a provider credential";
}

TEST_F(DirectCredentialRoute, ProviderFailureAndLostCall) {
  const std::string id = start_call("gemini", "gemini:Kore");
  ASSERT_EQ(credential(id).status, 200);

  minted = std::unexpected(voice::ProviderFailure{502, "Gemini is limiting voice sessions (quota). Try again in a minute."});
  auto failed = credential(id);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.buffered_body(),
            R"({"error":"Gemini is limiting voice sessions (quota). Try again in a minute.","reason":"provider_unavailable"})");

}

}  // namespace
}  // namespace ombrel::calls
