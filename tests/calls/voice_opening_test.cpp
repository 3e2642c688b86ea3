#include "calls/voice_opening.hpp"

#include <gtest/gtest.h>

#include "calls/route_errors.hpp"
#include "voice/voice_texts.hpp"
#include "voice_calls_fixture.hpp"

namespace ombrel::calls {
namespace {

using Json = nlohmann::json;

class VoiceOpeningTest : public ::testing::Test, public test::VoiceCallsFixture {
 protected:
  VoiceOpeningTest() {
    owner.sub = "op-1";
    owner.provider = "password";
    opening.ctx = ctx;
    opening.clock = clock.get();
    opening.warm_quick_worker = [this](const std::string& agent) { warmed.push_back(agent); };
  }

  sessions::ApiResult<OpenedVoiceCall> open(voice::VoiceScope scope, voice::AppView view = {}) {
    return run(open_voice_session(opening, "call-1", owner, std::move(scope), std::move(view)));
  }

  static voice::VoiceScope chat_scope(std::string session, std::string agent) {
    return {voice::VoiceScope::Kind::chat, std::move(session), std::move(agent)};
  }

  std::vector<records::Session> coordinator_chats() {
    std::vector<records::Session> out;
    for (const auto& [id, s] : app().sessions) {
      if (s.source == "voice-coordinator:password:op-1") out.push_back(s);
    }
    return out;
  }

  records::AuthSession owner;
  VoiceOpening opening;
  std::vector<std::string> warmed;
};

TEST_F(VoiceOpeningTest, GlobalCallsShareOneCoordinatorChatUntilItIsArchived) {
  auto first = open(voice::VoiceScope{});
  ASSERT_TRUE(first) << first.error().message;
  auto chats = coordinator_chats();
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].name, "Ombrel voice");
  EXPECT_EQ(chats[0].agent_id, "kivo");
  const auto& binding = first->session->binding();
  EXPECT_EQ(binding, (voice::VoiceChatBinding{chats[0].id, "kivo", "Kivo", "Ombrel voice", "global"}));
  EXPECT_EQ(*saves, 2) << "created, then saved with its source";
  EXPECT_TRUE(first->instructions.ends_with("Do not guess session identifiers."));
  EXPECT_EQ(first->session->expires_at(), clock->mono_now() + std::chrono::seconds(900));
  EXPECT_EQ(voice_session_life(1.0), std::chrono::seconds(900));
  EXPECT_EQ(voice_session_life(0.01), std::chrono::seconds(9));
  EXPECT_EQ(first->session->actor(), "op-1");

  auto second = open(voice::VoiceScope{});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->session->chat_session_id(), chats[0].id);
  EXPECT_EQ(coordinator_chats().size(), 1u);

  app().sessions[chats[0].id].archived = true;
  auto third = open(voice::VoiceScope{});
  ASSERT_TRUE(third);
  EXPECT_NE(third->session->chat_session_id(), chats[0].id);
  EXPECT_EQ(coordinator_chats().size(), 2u);
}

TEST_F(VoiceOpeningTest, AGlobalCallWithoutKivoCreatesNothing) {
  app().agents.erase("kivo");
  const auto sessions_before = app().sessions.size();
  auto got = open(voice::VoiceScope{});
  ASSERT_FALSE(got);
  EXPECT_EQ(calls::kCallErrors.status(got.error().code), 404);
  EXPECT_EQ(got.error().message, "Coordinator agent is unavailable");
  EXPECT_EQ(app().sessions.size(), sessions_before);
  EXPECT_EQ(*saves, 0);
}

TEST_F(VoiceOpeningTest, ChatCallsBindTheChatWithItsAgentsNameVoiceAndHistory) {
  add_chat("s1", "work").context_summary = "Earlier: planning a trip.";
  app().messages["s1"] = {test::make_message("m1", "s1", records::MessageRole::user, "Book Oslo", 101),
                          test::make_message("m2", "s1", records::MessageRole::assistant, "Done", 102)};
  struct Case {
    const char* what;
    Json metadata;
    std::optional<std::string> voice;
  };
  const Case cases[] = {
      {"xai voice", {{"voice", "xai:ara"}}, "xai:ara"},
      {"not an xAI voice", {{"voice", "xai:ember"}}, std::nullopt},
      {"openai voice", {{"voice", "sol"}}, "sol"},
      {"a number", {{"voice", 7}}, std::nullopt},
      {"metadata not an object", Json::array({"voice"}), std::nullopt},
  };
  for (const auto& c : cases) {
    app().agents["work"].metadata = c.metadata;
    auto got = open(chat_scope("s1", "work"), {"chat", "s1", "work", std::nullopt});
    ASSERT_TRUE(got) << c.what << ": " << got.error().message;
    EXPECT_EQ(got->profile_voice, c.voice) << c.what;
  }
  auto got = open(chat_scope("s1", "work"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->session->binding(), (voice::VoiceChatBinding{"s1", "work", "Ada lovelace", "Chat s1", "chat"}));
  EXPECT_TRUE(got->instructions.starts_with("You are Ada lovelace speaking with the user"));
  EXPECT_TRUE(got->instructions.ends_with("do not switch agents based on spoken names."));
  EXPECT_EQ(got->history, (Json{{{"role", "assistant"}, {"text", "Earlier: planning a trip."}},
                                {{"role", "user"}, {"text", "Book Oslo"}},
                                {{"role", "assistant"}, {"text", "Done"}}}));
  EXPECT_EQ(*saves, 0) << "a chat call writes nothing";
}

TEST_F(VoiceOpeningTest, FailuresPassThroughAndLeaveNoCallBehind) {
  add_chat("s1", "work");
  add_chat("old", "work", true);
  const std::tuple<voice::VoiceScope, voice::AppView, int, std::string> cases[] = {
      {chat_scope("old", "work"), {}, 409, "Archived chats are read-only for voice"},
      {chat_scope("s1", "work"), {"a/b", std::nullopt, std::nullopt, std::nullopt}, 400, "Invalid app view"},
      {chat_scope("s1", "work"), {"chat", "s1", std::nullopt, std::nullopt}, 400,
       "App view requires both session and agent"},
  };
  for (const auto& [scope, view, status, message] : cases) {
    auto got = open(scope, view);
    ASSERT_FALSE(got) << message;
    EXPECT_EQ(calls::kCallErrors.status(got.error().code), status);
    EXPECT_EQ(got.error().message, message);
  }
  EXPECT_TRUE(warmed.empty());
}

TEST_F(VoiceOpeningTest, QuickWorkerWarmUp) {
  add_chat("s1", "work");
  struct Case {
    const char* what;
    Json metadata;
    bool warmed;
  };
  const Case cases[] = {
      {"no voice_work", nullptr, true},
      {"quick unset", {{"voice_work", {{"provider", "openai"}, {"model", "gpt-5"}}}}, true},
      {"quick true", {{"voice_work", {{"quick", true}}}}, true},
      {"quick false", {{"voice_work", {{"quick", false}}}}, false},
  };
  for (const auto& c : cases) {
    warmed.clear();
    if (c.metadata.is_null()) {
      app().agents["work"].metadata.reset();
    } else {
      app().agents["work"].metadata = c.metadata;
    }
    ASSERT_TRUE(open(chat_scope("s1", "work"))) << c.what;
    EXPECT_EQ(warmed, c.warmed ? std::vector<std::string>{"work"} : std::vector<std::string>{}) << c.what;
  }
}

}  // namespace
}  // namespace ombrel::calls
