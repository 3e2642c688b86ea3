#include "calls/direct/direct_config.hpp"

#include <gtest/gtest.h>

#include "calls/direct/direct_routes.hpp"
#include "core/crypto/crypto.hpp"
#include "direct_call_fixture.hpp"
#include "http/redaction/redaction_boundary.hpp"
#include "support/fake_voice_call_handle.hpp"
#include "voice/direct/direct_instructions.hpp"

namespace ombrel::calls {
namespace {

using Json = nlohmann::json;

class DirectConfigRoute : public ::testing::Test, public test::DirectCallFixture {
 public:
  DirectConfigRoute() {
    register_direct_voice_routes(router, std::make_shared<const CallsRoom>(room));
    router.layer(http::redaction_boundary_middleware());
    add_chat("c1", "kivo");
    add_chat("c2", "kivo");
  }

  // A call on `chat` started through the route; its id.
  std::string start_on_chat(const std::string& provider, const std::string& voice, const std::string& chat = "c1",
                            const records::AuthSession* as = nullptr) {
    Json offer = {{"provider", provider},
                  {"voice", voice},
                  {"language", "en"},
                  {"scope", {{"kind", "chat"}, {"session_id", chat}, {"agent_id", "kivo"}}}};
    http::Request r("POST", "/api/collection/voice/direct");
    r.headers.set("content-type", "application/json");
    r.body = offer.dump();
    r.insert_extension(as ? *as : caller);
    auto reply = run(router.handle(r));
    EXPECT_EQ(reply.status, 201) << reply.buffered_body();
    return Json::parse(reply.buffered_body())["session_id"];
  }

  http::Reply config(const std::string& id, const records::AuthSession* as = nullptr) {
    http::Request r("GET", "/api/collection/voice/sessions/" + id + "/config");
    r.insert_extension(as ? *as : caller);
    return run(router.handle(r));
  }

  std::shared_ptr<voice::DirectVoiceCall> direct_call(const std::string& id) {
    return test::call_table(*broker)->at(id).handle->as_direct_call();
  }

  void add_message(const std::string& id, records::MessageRole role, const std::string& text, std::int64_t at) {
    app().messages["c1"].push_back(test::make_message(id, "c1", role, text, at));
  }

  http::Router router;
};

TEST_F(DirectConfigRoute, XaiConfigQuotesTheConversationAsItIsNow) {
  add_message("m1", records::MessageRole::user, "Book a table in Oslo", 101);
  const std::string id = start_on_chat("xai", "xai:ara");
  auto call = direct_call(id);

  auto first = config(id);
  ASSERT_EQ(first.status, 200) << first.buffered_body();
  EXPECT_EQ(first.headers.get("content-type"), "application/json");
  const Json body = Json::parse(first.buffered_body());
  ASSERT_EQ(body.size(), 1u);
  const std::string with_first =
      voice::voice_history_prompt(call->instructions, Json::array({{{"role", "user"}, {"text", "Book a table in Oslo"}}}));
  EXPECT_EQ(body["config"], voice::grok_session_config(with_first, "ara"));
  // Numbers, not strings, and every object's keys in byte order.
  EXPECT_NE(first.buffered_body().find(
                R"("audio":{"input":{"format":{"rate":24000,"type":"audio/pcm"}},"output":{"format":{"rate":24000,"type":"audio/pcm"}}})"),
            std::string::npos)
      << first.buffered_body();

  add_message("m2", records::MessageRole::assistant, "Done: Fiskebar at eight", 102);
  auto second = config(id);
  ASSERT_EQ(second.status, 200);
  const std::string instructions = Json::parse(second.buffered_body())["config"]["instructions"];
  EXPECT_NE(instructions.find("User: Book a table in Oslo\nAssistant: Done: Fiskebar at eight"), std::string::npos)
      << instructions;
  EXPECT_EQ(instructions.rfind(call->instructions, 0), 0u) << "built on the base instructions, not the start prompt";

  EXPECT_EQ(call->credential_requests, 0u);
  EXPECT_EQ(call->transport_tickets_issued, 0u);
  EXPECT_FALSE(call->transport_ticket.has_value());
  EXPECT_TRUE(call->credential.has_value()) << "the credential minted at the start stays where it was";
}

TEST_F(DirectConfigRoute, NoConversationLeavesTheBaseInstructions) {
  const std::string id = start_on_chat("xai", "xai:ara");
  auto reply = config(id);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(Json::parse(reply.buffered_body())["config"]["instructions"], direct_call(id)->instructions);

  app().messages.erase("c1");
  app().sessions.erase("c1");
  auto chat_gone = config(id);
  ASSERT_EQ(chat_gone.status, 200) << "an unreadable chat never fails the request";
  EXPECT_EQ(Json::parse(chat_gone.buffered_body())["config"]["instructions"], direct_call(id)->instructions);
}

TEST_F(DirectConfigRoute, GeminiCallHasNoConfig) {
  const std::string id = start_on_chat("gemini", "gemini:Kore");
  auto reply = config(id);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.buffered_body(), R"({"config":null})");
}

TEST_F(DirectConfigRoute, RefusalsAreBare404s) {
  const records::AuthSession other = test::phone_caller("mobile:bb");
  const std::string id = start_on_chat("xai", "xai:ara");
  // One call per caller: the second is someone else's.
  const std::string others = start_on_chat("gemini", "gemini:Kore", "c2", &other);
  struct Case {
    const char* name;
    std::string id;
    const records::AuthSession* as;
  };
  const Case cases[] = {
      {"no such call", core::uuid_v4(), nullptr},
      {"not a UUID", "c1", nullptr},
      {"upper-case id of a real call", [&] {
         std::string upper = id;
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return upper;
       }(), nullptr},
      {"someone else's call", id, &other},
  };
  for (const Case& c : cases) {
    auto reply = config(c.id, c.as);
    EXPECT_EQ(reply.status, 404) << c.name;
    EXPECT_TRUE(reply.buffered_body().empty()) << c.name;
  }

  ASSERT_EQ(config(others, &other).status, 200);
  test::call_table(*broker)->at(others).handle = std::make_shared<test::FakeVoiceCallHandle>();
  EXPECT_EQ(config(others, &other).status, 404) << "not a direct call";

  http::Request anonymous("GET", "/api/collection/voice/sessions/" + id + "/config");
  EXPECT_EQ(run(router.handle(anonymous)).status, 500) << "the sign-in layer always attaches the caller";

}

TEST_F(DirectConfigRoute, RequestKeepsTheCallAlive) {
  const std::string id = start_on_chat("xai", "xai:ara");
  auto call = direct_call(id);
  // Just short of the 60 s a call may go unseen, three times over.
  for (int i = 0; i < 3; ++i) {
    clock->advance(std::chrono::seconds(50));
    ASSERT_EQ(config(id).status, 200) << i;
  }
  clock->advance(std::chrono::seconds(61));
  EXPECT_EQ(config(id).status, 404) << "unseen for over a minute";
}

}  // namespace
}  // namespace ombrel::calls
