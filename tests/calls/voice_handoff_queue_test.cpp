#include <gtest/gtest.h>

#include <future>
#include <set>

#include "calls/voice_handoff.hpp"
#include "voice_handoff_fixture.hpp"

namespace ombrel::calls {
namespace {

using records::MessageRole;
using voice::VoiceHandoffItem;
using voice::VoiceTranscriptItem;

class VoiceHandoffQueue : public ::testing::Test, public test::VoiceHandoffFixture {
 protected:
  void start() { worker = runtime.spawn(run_voice_handoff_queue(handoff, call, queue)); }

  void send(voice::VoiceQueueItem item) { ASSERT_TRUE(on_runtime(queue->send(std::move(item)))); }

  // Closes the producers' end and waits for the worker to drain and end.
  void finish() {
    queue->close();
    test::get(worker);
  }

  std::shared_ptr<voice::VoiceQueue> queue = std::make_shared<voice::VoiceQueue>(voice::kVoiceQueueCapacity);
  std::future<void> worker;
};

TEST_F(VoiceHandoffQueue, AssistantLinesAfterAResultWaitForTheNextUserLine) {
  call->state.skip_assistant_transcript = true;  // as a reported result leaves it
  start();
  send(VoiceTranscriptItem{"assistant", "The weather is fine."});
  send(VoiceTranscriptItem{"user", "Thanks!"});
  send(VoiceTranscriptItem{"assistant", "You're welcome."});
  finish();
  const auto stored = messages();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].content, "Thanks!");
  EXPECT_EQ(stored[1].content, "You're welcome.");
  EXPECT_EQ(stored[1].role, MessageRole::assistant);
}

TEST_F(VoiceHandoffQueue, EachHandoffIdRunsOnceAndOnly128AreAdmitted) {
  start();
  // Refused texts: each admitted hand-off answers with exactly one result.
  for (int i = 0; i < 128; ++i) send(VoiceHandoffItem{"h" + std::to_string(i), "/x"});
  send(VoiceHandoffItem{"h0", "/x"});
  send(VoiceHandoffItem{"h128", "/x"});
  finish();
  wait_events("result", 128);
  std::multiset<std::string> ids;
  for (const auto& e : events_of("result")) ids.insert(e.at("handoff_id").get<std::string>());
  EXPECT_EQ(ids.size(), 128u);
  EXPECT_EQ(ids.count("h0"), 1u);
  EXPECT_EQ(ids.count("h128"), 0u);
}

TEST_F(VoiceHandoffQueue, ALineThatCannotBeStoredEndsTheCall) {
  app().sessions.erase("s1");
  start();
  send(VoiceTranscriptItem{"user", "hello"});
  test::get(worker);
  EXPECT_EQ(events(), (std::vector<nlohmann::json>{
                          {{"type", "error"}, {"message", "Voice transcript persistence failed"}}}));
  EXPECT_FALSE(call->active());
  EXPECT_FALSE(handoff_call_live(handoff, *call));
  EXPECT_EQ(queue->try_send(VoiceTranscriptItem{"user", "more"}), core::TrySend::kClosed);
}

TEST_F(VoiceHandoffQueue, AnEndedCallClosesTheQueueAndDropsWhatWaits) {
  voice::reset_voice_call_state(*call);
  send(VoiceTranscriptItem{"user", "one"});
  send(VoiceTranscriptItem{"user", "two"});
  start();
  test::get(worker);
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(queue->try_send(VoiceTranscriptItem{"user", "three"}), core::TrySend::kClosed);
  EXPECT_FALSE(queue->try_receive());
}

TEST_F(VoiceHandoffQueue, LinesAroundAHandoffKeepTheirOrderAndTheRequestIsStoredOnce) {
  start();
  send(VoiceTranscriptItem{"user", "Check the weather in Oslo."});
  send(VoiceHandoffItem{"h1", "check the weather in Oslo"});
  send(VoiceTranscriptItem{"assistant", "Sure, checking now."});
  send(VoiceTranscriptItem{"assistant", "Anything else?"});
  finish();
  test::wait_or_throw([&] { return driven_requests().size() == 1; }, "the hand-off's run to start");
  const auto stored = messages();
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].content, "Check the weather in Oslo.");
  EXPECT_EQ(stored[1].content, "Sure, checking now.");
  EXPECT_EQ(stored[2].content, "Anything else?");
  // The run was started for the line the transcript stored.
  const auto sent = driven_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].client_message_id, stored[0].client_message_id);
  EXPECT_EQ(app().chat_runs.at(only_run()).user_message_id, stored[0].id);
}

}  // namespace
}  // namespace ombrel::calls
