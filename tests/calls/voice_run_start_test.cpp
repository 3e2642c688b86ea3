#include "calls/chat/voice_run_start.hpp"

#include <gtest/gtest.h>

#include "calls/route_errors.hpp"
#include "support/wait.hpp"
#include "voice_tools_fixture.hpp"

namespace ombrel::calls {
namespace {

using records::ChatRunStatus;

class VoiceRunStart : public ::testing::Test, public test::VoiceToolsFixture {
 protected:
  VoiceRunStart() { add_chat("s1", "work"); }

  sessions::ApiResult<std::string> start(std::string text, std::string client, VoiceRunCaller caller = {},
                                         std::string session = "s1") {
    return on_runtime(start_run_from_voice(room, owner, session, "work", std::move(text), std::move(client),
                                           std::move(caller)));
  }

  std::optional<chat::VoiceLaunchSettings> settings_of(const std::string& run_id) {
    return chat->voice_launch_settings().find(run_id);
  }
};

TEST_F(VoiceRunStart, SendsThroughTheChatPathAndReturnsTheAdmittedRun) {
  app().agents["work"].metadata =
      json::Value{{"voice_work", {{"provider", "openai"}, {"model", "gpt-4o"}, {"reasoning", "low"}, {"quick", true}}}};
  auto run = start("hello there", "voice:call-1:r1");
  ASSERT_TRUE(run) << run.error().message;

  const auto& stored = app().chat_runs.at(*run);
  EXPECT_EQ(stored.ombrel_session_id, "s1");
  const auto& messages = app().messages.at("s1");
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].id, stored.user_message_id);
  EXPECT_EQ(messages[0].content, "hello there");

  test::wait_or_throw([&] { return finished_runs == 1; }, "the drained run to finish");
  const auto sent = driven_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].client_message_id, "voice:call-1:r1");
  EXPECT_FALSE(sent[0].quick_conversations);
  EXPECT_FALSE(sent[0].attachments);

  const auto settings = settings_of(*run);
  ASSERT_TRUE(settings);
  EXPECT_EQ(*settings, (chat::VoiceLaunchSettings{"openai", "gpt-4o", "low", std::nullopt, true}));
}

TEST_F(VoiceRunStart, NobodyReadingTheStreamDoesNotStopTheRun) {
  // Far more events than the run stream holds before its writer must wait.
  driver_events = runs::kRunStreamCapacity * 3;
  ASSERT_TRUE(start("a long one", "voice:call-1:long"));
  test::wait_or_throw([&] { return finished_runs == 1; }, "the run to end with nobody listening");
}

TEST_F(VoiceRunStart, AChatWithALiveRunIsRefusedAndNothingIsSent) {
  add_run("busy", "s1", ChatRunStatus::running, 200);
  auto run = start("hello", "voice:call-1:r2");
  ASSERT_FALSE(run);
  EXPECT_EQ(calls::kCallErrors.status(run.error().code), 409);
  EXPECT_EQ(run.error().message, "This chat already has an active run. Use explicit steering instead.");
  EXPECT_FALSE(app().messages.contains("s1"));
  EXPECT_TRUE(driven_requests().empty());
}

TEST_F(VoiceRunStart, RefusedVoiceWorkRunsWithoutSettings) {
  for (const auto& work : {json::Value{{"provider", "openai"}}, json::Value{{"reasoning", "High"}},
                           json::Value{{"provider", "openai"}, {"model", "gpt 4o"}}}) {
    app().agents["work"].metadata = json::Value{{"voice_work", work}};
    const std::string client = "voice:call-1:" + work.dump();
    auto run = start("hi", client);
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(settings_of(*run), chat::VoiceLaunchSettings{}) << work.dump();
  }
}

TEST_F(VoiceRunStart, LocationNoteOnlyInsideAHandoff) {
  auto call = open_call();
  struct Case {
    const char* what;
    std::optional<voice::VoiceLocation> where;
    std::optional<std::string> place;
    std::optional<std::string> note;
  };
  const Case cases[] = {
      {"no location", std::nullopt, std::nullopt, std::string(kUnknownLocationNote)},
      {"Paris", voice::VoiceLocation{48.86, 2.35}, "Paris",
       "The person is near Paris (latitude 48.86, longitude 2.35); use that for weather, \"near me\" and other "
       "local questions unless they name another place."},
      {"no place name", voice::VoiceLocation{10, -3.5}, std::nullopt,
       "The person is near (latitude 10.00, longitude -3.50); use that for weather, \"near me\" and other local "
       "questions unless they name another place."},
  };
  EXPECT_EQ(kUnknownLocationNote.size(), 184u);
  int n = 0;
  for (const auto& c : cases) {
    {
      std::lock_guard guard(call->location_lock);
      call->place = {c.where, c.place};
    }
    auto run = start("where am I", "voice:call-1:loc" + std::to_string(n++), VoiceRunCaller{call, std::nullopt});
    ASSERT_TRUE(run) << c.what << ": " << run.error().message;
    const auto settings = settings_of(*run);
    ASSERT_TRUE(settings) << c.what;
    EXPECT_EQ(settings->location_note, c.note) << c.what;
    // The call's own chat: the run reaches the call.
    std::lock_guard guard(chat->voice().live_calls().mutex);
    EXPECT_EQ(chat->voice().live_calls().calls.at(*run).lock(), call) << c.what;
  }

  auto outside = start("and now?", "voice:call-1:outside");
  ASSERT_TRUE(outside);
  EXPECT_EQ(settings_of(*outside)->location_note, std::nullopt);
  std::lock_guard guard(chat->voice().live_calls().mutex);
  EXPECT_FALSE(chat->voice().live_calls().calls.contains(*outside));
}

TEST_F(VoiceRunStart, HandoffImagesGoOnlyToTheHandoffsChat) {
  add_chat("s2", "work");
  records::ChatImageAttachment image;
  image.id = "img";
  image.filename = "a.png";
  image.content_type = "image/png";
  image.data_url = "data:image/png;base64,iVBORw0KGgo=";
  CurrentVoiceHandoff handoff{"s2", std::vector{image}, std::nullopt};
  auto call = open_call();

  ASSERT_TRUE(start("look at this", "voice:call-1:a", VoiceRunCaller{call, handoff}, "s1"));
  ASSERT_TRUE(start("look at this", "voice:call-1:b", VoiceRunCaller{call, handoff}, "s2"));
  test::wait_or_throw([&] { return finished_runs == 2; }, "both runs");
  auto sent = driven_requests();
  ASSERT_EQ(sent.size(), 2u);
  std::sort(sent.begin(), sent.end(), [](const auto& a, const auto& b) { return a.session_id < b.session_id; });
  EXPECT_FALSE(sent[0].attachments) << "another chat than the hand-off's";
  ASSERT_TRUE(sent[1].attachments);
  ASSERT_EQ(sent[1].attachments->size(), 1u);
  EXPECT_EQ(sent[1].attachments->at(0).id, "img");

  EXPECT_FALSE(handoff_attachments_for_chat(CurrentVoiceHandoff{std::nullopt, std::vector{image}, std::nullopt}, "s2"));
  EXPECT_FALSE(handoff_attachments_for_chat(CurrentVoiceHandoff{"s2", std::nullopt, std::nullopt}, "s2"));
  EXPECT_FALSE(handoff_attachments_for_chat(std::nullopt, "s2"));
}

TEST_F(VoiceRunStart, ASendThatAdmitsNoRunFailsAndSaysSo) {
  // The message is stored already and no run refers to it: the send path
  // answers it as a repeat.
  auto message = test::make_message("m1", "s1", records::MessageRole::user, "hello", 100);
  message.client_message_id = "voice:call-1:again";
  app().messages["s1"].push_back(message);

  testing::internal::CaptureStderr();
  auto run = start("hello", "voice:call-1:again");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(run);
  EXPECT_EQ(calls::kCallErrors.status(run.error().code), 409);
  EXPECT_EQ(run.error().message, "No voice run was created");
  EXPECT_NE(err.find("[voice-run] admitted run not found session_id=s1 client_message_id=voice:call-1:again"),
            std::string::npos)
      << err;
}

// After a send that answered success, the store decides: the message the
// send should have stored, then a run of that chat referring to it.
TEST(AdmittedVoiceRun, TheMessageThenItsRunDecide) {
  store::AppStore store;
  auto mine = test::make_message("m1", "s1", records::MessageRole::user, "hello", 100);
  mine.client_message_id = "voice:c:1";
  auto other = test::make_message("m2", "s1", records::MessageRole::user, "hello", 101);
  other.client_message_id = "voice:c:2";
  store.messages["s1"] = {other, mine};
  records::ChatRun elsewhere;
  elsewhere.run_id = "r-elsewhere";
  elsewhere.ombrel_session_id = "s2";
  elsewhere.user_message_id = "m1";
  store.chat_runs[elsewhere.run_id] = elsewhere;

  struct Case {
    const char* session;
    const char* client;
    int status;
  } refused[] = {
      {"s1", "voice:c:9", 500},  // the send stored no such message
      {"s9", "voice:c:1", 500},  // nor in a chat that has no messages
      {"s1", "voice:c:1", 409},  // the only run referring to m1 belongs to another chat
      {"s1", "voice:c:2", 409},
  };
  for (const auto& c : refused) {
    const auto run = admitted_voice_run(store, c.session, c.client);
    ASSERT_FALSE(run) << c.session << " " << c.client;
    EXPECT_EQ(calls::kCallErrors.status(run.error().code), c.status) << c.client;
    EXPECT_EQ(run.error().message, c.status == 500 ? "Voice request was not admitted" : "No voice run was created");
  }

  records::ChatRun admitted = elsewhere;
  admitted.run_id = "r1";
  admitted.ombrel_session_id = "s1";
  store.chat_runs[admitted.run_id] = admitted;
  EXPECT_EQ(admitted_voice_run(store, "s1", "voice:c:1"), std::string("r1"));
}

TEST_F(VoiceRunStart, RefusalsOfTheChatAndOfTheSendPassThrough) {
  add_chat("old", "work", true);
  auto archived = start("hi", "voice:call-1:x", {}, "old");
  ASSERT_FALSE(archived);
  EXPECT_EQ(calls::kCallErrors.status(archived.error().code), 409);
  EXPECT_EQ(archived.error().message, "Archived chats are read-only for voice");

  auto nul = start(std::string("a\0b", 3), "voice:call-1:y");
  ASSERT_FALSE(nul);
  EXPECT_EQ(calls::kCallErrors.status(nul.error().code), 400);
  EXPECT_FALSE(app().messages.contains("s1"));
}

}  // namespace
}  // namespace ombrel::calls
