// A scoped ChatGPT voice start over the chat side as the service wires it:
// the call's session is opened on its chat and its queue runs the hand-off
// worker, through the fake GPT-Live backend.

#include <gtest/gtest.h>

#include <map>

#include <nlohmann/json.hpp>

#include "../voice/broker_tables.hpp"
#include "api/settings/voice_settings.hpp"
#include "calls/direct/direct_start.hpp"
#include "support/fake_gpt_live_backend.hpp"
#include "voice/lifecycle_routes.hpp"
#include "voice/voice_texts.hpp"
#include "voice_handoff_fixture.hpp"
#include "support/service_context.hpp"

namespace ombrel::calls {
namespace {

const std::string kScopedOffer =
    "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\nc=IN IP4 0.0.0.0\r\na=setup:actpass\r\na=mid:0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=setup:actpass\r\na=sctp-port:5000\r\n";

class GptLiveScopedStart : public ::testing::Test, public test::VoiceHandoffFixture {
 protected:
  GptLiveScopedStart() {
    const std::map<std::string, std::string> env_table = {{"OM_GPT_LIVE_VOICE_ENABLED", "true"},
                                                          {"OM_GPT_LIVE_VOICE_ALLOW_PAIRED_DEVICES", "1"}};
    broker = std::make_shared<voice::VoiceBrokerState>(voice::VoiceBrokerSettings{
        api::read_voice_settings([env_table](const char* name) -> std::optional<std::string> {
          auto found = env_table.find(name);
          if (found == env_table.end()) return std::nullopt;
          return found->second;
        }), voice::VoiceBrokerTimings{}, nullptr},
        ombrel::test::service_context_on(*clock), voice::VoiceBrokerParts{ctx.store, nullptr, nullptr});
    CallsRoom direct;
    direct.broker = broker;
    direct.diag = &ombrel::core::process_diag_output();
    direct.opening.ctx = ctx;
    direct.opening.clock = clock.get();
    direct.run_queue_worker = handoff_queue_runner(handoff);
    broker->gpt_live().deps = gpt_live_session_deps(direct);
    broker->gpt_live().backend = backend;
    voice::register_voice_broker_routes(router, broker);
    phone.provider = "mobile-pairing";
    phone.sub = "mobile:aa";
    phone.expires_at = core::DateTime::from_time_point(std::chrono::system_clock::now() + std::chrono::hours(1));
  }

  http::Reply post(const nlohmann::json& body) {
    http::Request request("POST", "/api/collection/voice/sessions");
    request.headers.set("content-type", "application/json");
    request.body = body.dump();
    request.insert_extension(phone);
    return on_runtime(router.handle(request));
  }

  std::shared_ptr<voice::VoiceBrokerState> broker;
  std::shared_ptr<test::FakeGptLiveBackend> backend = std::make_shared<test::FakeGptLiveBackend>(*clock);
  http::Router router;
  records::AuthSession phone;
};

TEST_F(GptLiveScopedStart, OpensTheChatSessionAndRunsItsHandoffQueue) {
  auto reply = post({{"sdp", kScopedOffer},
                     {"voice", "sol"},
                     {"language", "en"},
                     {"delegation", false},
                     {"scope", {{"kind", "chat"}, {"session_id", "s1"}, {"agent_id", "work"}}}});
  ASSERT_EQ(reply.status, 201) << reply.buffered_body();
  const auto body = nlohmann::json::parse(reply.buffered_body());
  EXPECT_EQ(body["target"]["session_id"], "s1");

  const auto started = backend->started();
  ASSERT_EQ(started.size(), 1u);
  ASSERT_TRUE(started[0].setup.has_value());
  const auto& session = started[0].setup->session;
  ASSERT_NE(session, nullptr);
  EXPECT_EQ(session->binding().session_id, "s1");
  EXPECT_EQ(session->binding().agent_id, "work");
  EXPECT_EQ(test::session_table(*broker)->at(body["session_id"].get<std::string>()), session);
  // The opening's coordinator text, then the language line the start adds.
  const std::string language = voice::voice_language_name("en", "natural", "natural");
  EXPECT_GT(started[0].setup->instructions.size(), language.size());
  EXPECT_TRUE(started[0].setup->instructions.ends_with(language));

  // The hand-off worker holds the call's queue: a finished line lands in the chat.
  ASSERT_NE(started[0].queue, nullptr);
  ASSERT_TRUE(on_runtime(started[0].queue->send(voice::VoiceTranscriptItem{"user", "Hello from the call"})));
  test::wait_or_throw(
      [&] {
        for (const auto& message : messages()) {
          if (message.content == "Hello from the call") return true;
        }
        return false;
      },
      "the call's line in its chat");
}

}  // namespace
}  // namespace ombrel::calls
