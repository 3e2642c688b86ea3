#include "calls/voice_handoff.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "calls/chat/voice_transcript.hpp"
#include "chat/routes/steer_route.hpp"
#include "voice/handoff_text.hpp"
#include "core/files/fs.hpp"
#include "voice_handoff_fixture.hpp"
#include "support/faulty_file_system.hpp"
#include "support/scoped_file_system.hpp"

namespace ombrel::calls {
namespace {

using records::ChatRunStatus;
using Json = nlohmann::json;

class VoiceHandoff : public ::testing::Test, public test::VoiceHandoffFixture {
 protected:
  std::future<void> spawn(std::string id, std::string text) {
    return runtime.spawn(execute_voice_handoff(handoff, std::move(id), std::move(text), call));
  }

  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& e : events()) out.push_back(e.at("type").get<std::string>() + ":" + e.value("kind", e.value("state", "")));
    return out;
  }

  void hold_recent(std::vector<std::string> texts) { call->state.recent_handoff = voice::RecentHandoff{std::move(texts), std::nullopt}; }
};

TEST_F(VoiceHandoff, RefusedTextsGetTheRefusalResultAlone) {
  for (const std::string& text : std::vector<std::string>{"/new", "  /x", std::string(16'001, 'a'), " \t "}) {
    call = open_call(voice::VoiceScope{voice::VoiceScope::Kind::chat, "s1", "work"});
    execute("h1", text);
    EXPECT_EQ(events(), (std::vector<Json>{{{"type", "result"},
                                            {"handoff_id", "h1"},
                                            {"text", voice::kHandoffRefusalText},
                                            {"ok", false}}}))
        << text.substr(0, 8);
  }
  EXPECT_TRUE(messages().empty());
}

TEST_F(VoiceHandoff, ARepeatIsOnlyAcknowledged) {
  hold_recent({"Find me a cheap flight to Rome"});
  execute("h2", "find me a cheap flight to Rome!");
  EXPECT_EQ(events(), (std::vector<Json>{{{"type", "ack"}, {"handoff_id", "h2"}, {"kind", "repeat"}}}));
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(driven_requests().empty());
}

TEST_F(VoiceHandoff, SteeringARunAnotherHandoffFollows) {
  add_run("r1", "s1", ChatRunStatus::running, 200);
  hold_recent({"find the flights"});
  auto held = call->run_slot.try_acquire(1);
  ASSERT_TRUE(held);
  execute("h2", "please also add the sources");

  const auto stored = messages();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].content, "please also add the sources");
  EXPECT_EQ(stored[0].execution_details, chat::kSteeringExecutionDetails);
  EXPECT_TRUE(stored[0].client_message_id->starts_with("steer-voice:call-1:"));
  EXPECT_EQ(app().chat_steering.at(stored[0].id).run_id, "r1");
  EXPECT_EQ(events(), (std::vector<Json>{{{"type", "transcript"},
                                          {"role", "user"},
                                          {"text", "please also add the sources"},
                                          {"message_id", stored[0].id},
                                          {"session_id", "s1"}},
                                         {{"type", "ack"}, {"handoff_id", "h2"}, {"kind", "added"}}}));
  EXPECT_EQ(call->state.recent_handoff->texts,
            (std::vector<std::string>{"find the flights", "please also add the sources"}));
  // The transcript line of the same words that comes afterwards is absorbed.
  ASSERT_TRUE(on_runtime(append_voice_transcript(handoff.sessions.committer, "user",
                                                 "Please also add the sources.", *call,
                                                 TranscriptSource::transcript_line, *clock)));
  EXPECT_EQ(messages().size(), 1u);
}

TEST_F(VoiceHandoff, SteeringWithAFreeSlotFollowsTheRunToItsAnswer) {
  add_run("r1", "s1", ChatRunStatus::running, 200);
  auto task = spawn("h2", "and the hotel too");
  wait_events("work");
  EXPECT_EQ(types(), (std::vector<std::string>{"transcript:", "ack:added", "work:accepted", "work:running"}));
  EXPECT_EQ(events_of("work")[1]["run_id"], "r1");

  complete_run("r1", "Done.");
  test::get(task);
  EXPECT_EQ(events_of("result"),
            (std::vector<Json>{{{"type", "result"}, {"handoff_id", "h2"}, {"text", "Done."}, {"ok", true},
                                {"session_id", "s1"}}}));
  EXPECT_TRUE(call->state.recent_handoff->finished_at);
  EXPECT_TRUE(call->run_slot.try_acquire(1));
}

TEST_F(VoiceHandoff, RefusedSteeringStartsWorkOfItsOwn) {
  add_run("r1", "s1", ChatRunStatus::running, 200);
  test::FaultyFileSystem faulty;
  faulty.add({test::FsOp::rename, 1, ENOSPC});  // the steering message's save
  {
    test::ScopedFileSystem seam(faulty);
    execute("h2", "and the hotel too");
  }
  EXPECT_TRUE(faulty.all_fired());
  EXPECT_EQ(types(), (std::vector<std::string>{"ack:started", "work:accepted", "transcript:", "work:starting",
                                               "result:"}));
  EXPECT_EQ(events_of("result")[0]["text"], "This chat already has an active run. Use explicit steering instead.");
  EXPECT_EQ(events_of("result")[0]["ok"], false);
}

TEST_F(VoiceHandoff, ABusyRunSlotTurnsTheRequestAway) {
  auto held = call->run_slot.try_acquire(1);
  ASSERT_TRUE(held);
  execute("h3", "what's on my calendar");
  EXPECT_EQ(events(), (std::vector<Json>{{{"type", "result"},
                                          {"handoff_id", "h3"},
                                          {"text", kRunSlotBusyText},
                                          {"ok", false}}}));
  EXPECT_TRUE(messages().empty());
  // The acceptance lock was given back.
  EXPECT_TRUE(call->handoff_lock.try_lock());
}

TEST_F(VoiceHandoff, TheTranscriptLineGetsTheFramesAndCarriesTheRun) {
  app().agents["work"].metadata = json::Value{{"voice_work", {{"provider", "vp"}, {"model", "vm"}}}};
  const auto now = std::chrono::steady_clock::now();
  call->frames.photo_frame = voice::StoredVoiceFrame{"data:image/jpeg;base64,UEhPVE8=", std::nullopt, 0, 1, 1,
                                                     now - std::chrono::minutes(9)};
  call->frames.live_frame =
      voice::StoredVoiceFrame{"data:image/jpeg;base64,U0NSRUVO", "screen", 0, 1, 1, now - std::chrono::seconds(5)};
  ASSERT_TRUE(on_runtime(append_voice_transcript(handoff.sessions.committer, "user", "What's on my screen?",
                                                 *call, TranscriptSource::transcript_line, *clock)));
  auto task = spawn("h4", "what's on my screen");
  wait_events("work", 3);
  EXPECT_EQ(types(), (std::vector<std::string>{"transcript:", "ack:started", "work:accepted", "work:starting",
                                               "work:running"}));
  const auto stored = messages();
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_TRUE(stored[0].attachments);
  ASSERT_EQ(stored[0].attachments->size(), 2u);
  EXPECT_EQ((*stored[0].attachments)[0].filename, "shared-photo.jpg");
  EXPECT_EQ((*stored[0].attachments)[1].filename, "shared-screen.jpg");
  EXPECT_FALSE(call->frames.photo_frame);
  EXPECT_TRUE(call->frames.live_frame);

  const auto sent = driven_requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].client_message_id, stored[0].client_message_id);
  EXPECT_EQ(app().chat_runs.at(only_run()).user_message_id, stored[0].id);
  // The quick worker was asked first, with the photo.
  ASSERT_EQ(quick->ops(), std::vector<std::string>{"answer"});
  EXPECT_EQ(quick->requests[0]["image"], "data:image/jpeg;base64,UEhPVE8=");
  complete_run(only_run(), "Two windows are open.");
  test::get(task);
}

TEST_F(VoiceHandoff, AQuickAnswerIsSpokenWithoutARun) {
  quick->replies.push_back(Json{{"kind", "answer"}, {"speech", "It is 3 pm."}});
  execute("h5", "what time is it");
  EXPECT_EQ(types(), (std::vector<std::string>{"ack:started", "work:accepted", "transcript:", "transcript:",
                                               "result:"}));
  EXPECT_EQ(events_of("result")[0]["text"], "It is 3 pm.");
  EXPECT_TRUE(driven_requests().empty());
  EXPECT_EQ(messages().size(), 2u);
}

TEST_F(VoiceHandoff, ASecondRequestSteersTheRunTheFirstStarted) {
  auto first = spawn("h6", "plan a trip to Lisbon");
  auto second = spawn("h7", "with a day in Sintra");
  test::get(second);
  const auto run_id = only_run();
  EXPECT_EQ(driven_requests().size(), 1u);
  const auto acks = events_of("ack");
  ASSERT_EQ(acks.size(), 2u);
  EXPECT_EQ(acks[0]["kind"], "started");
  EXPECT_EQ(acks[1]["kind"], "added");
  EXPECT_EQ(app().chat_steering.size(), 1u);
  EXPECT_EQ(app().chat_steering.begin()->second.run_id, run_id);
  complete_run(run_id, "Lisbon, then Sintra.");
  test::get(first);
}

TEST_F(VoiceHandoff, ARequestWaitingWhileTheCallEndsStartsNothing) {
  auto accepting = call->handoff_lock.try_lock();
  ASSERT_TRUE(accepting);
  auto task = spawn("h10", "plan a trip to Lisbon");
  runtime.call([] {});  // the task waits for the acceptance lock
  voice::reset_voice_call_state(*call);
  accepting.reset();
  test::get(task);
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(driven_requests().empty());
}

TEST_F(VoiceHandoff, ACancelledHandoffFreesTheCallForTheNext) {
  boost::asio::cancellation_signal cancel;
  boost::asio::co_spawn(runtime.executor(), execute_voice_handoff(handoff, "h8", "plan a trip to Lisbon", call),
                        boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  wait_events("work", 3);  // following its run
  runtime.call([&] { cancel.emit(boost::asio::cancellation_type::terminal); });
  test::wait_or_throw([&] { return runtime.call([&] { return call->run_slot.try_acquire(1).has_value(); }); },
                      "the cancelled hand-off to give the run slot back");
  // The next request steers the same run and, with the slot free, follows it.
  auto next = spawn("h9", "with a day in Sintra");
  wait_events("work", 5);
  EXPECT_EQ(events_of("work")[3]["state"], "accepted");
  EXPECT_EQ(events_of("work")[4]["run_id"], only_run());
  complete_run(only_run(), "Lisbon, then Sintra.");
  test::get(next);
}

}  // namespace
}  // namespace ombrel::calls

namespace ombrel::calls {
namespace {

TEST(SharedFrames, FreshFramesAreAttachedPhotoFirst) {
  const auto now = std::chrono::steady_clock::now();
  using std::chrono::minutes;
  using std::chrono::seconds;
  auto frame = [&](std::optional<std::string> source, std::chrono::steady_clock::duration age) {
    return voice::StoredVoiceFrame{"data:image/jpeg;base64,QQ==", std::move(source), 0, 1, 1, now - age};
  };
  struct Row {
    const char* name;
    std::optional<voice::StoredVoiceFrame> photo;
    std::optional<voice::StoredVoiceFrame> live;
    std::vector<std::string> attached;
    bool live_kept;
  };
  const std::vector<Row> rows = {
      {"photo 9 min, screen 5 s", frame(std::nullopt, minutes(9)), frame("screen", seconds(5)),
       {"shared-photo.jpg", "shared-screen.jpg"}, true},
      {"camera 8 s", std::nullopt, frame("camera", seconds(8)), {"shared-camera.jpg"}, true},
      {"unnamed source", std::nullopt, frame(std::nullopt, seconds(1)), {"shared-screen.jpg"}, true},
      {"Camera is not camera", std::nullopt, frame("Camera", seconds(1)), {"shared-screen.jpg"}, true},
      {"live 9 s is cleared", std::nullopt, frame("camera", seconds(9)), {}, false},
      {"photo 11 min is dropped", frame(std::nullopt, minutes(11)), std::nullopt, {}, false},
      {"future capture counts as fresh", frame(std::nullopt, -seconds(30)), frame("screen", -seconds(30)),
       {"shared-photo.jpg", "shared-screen.jpg"}, true},
  };
  for (const auto& row : rows) {
    voice::VoiceFrames frames{row.live, row.photo, 0};
    const auto attached = attach_shared_frames(frames, now);
    std::vector<std::string> names;
    for (const auto& a : attached) {
      names.push_back(a.filename);
      EXPECT_EQ(a.content_type, "image/jpeg");
      EXPECT_EQ(a.data_url, "data:image/jpeg;base64,QQ==");
      EXPECT_FALSE(a.stored_path);
    }
    EXPECT_EQ(names, row.attached) << row.name;
    EXPECT_FALSE(frames.photo_frame) << row.name;
    EXPECT_EQ(frames.live_frame.has_value(), row.live_kept) << row.name;
  }
}

}  // namespace
}  // namespace ombrel::calls
