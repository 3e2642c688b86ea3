// A run's finish as every road records it: status and failure fields, the
// order of its events, the reply in the session, the agent's count, the
// activity and the native binding; a recovery's reply stored once, a driver's
// reply kept when the run is gone, nothing written back for a deleted chat,
// and a binding made before the run ends.

#include "chat/finish/run_finish.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "chat/finish/run_persistence.hpp"
#include "orphan_run_fixture.hpp"
#include "store/store_writes.hpp"

namespace ombrel::chat {
namespace {

using records::ChatRunStatus;

constexpr const char* kRunNative = "20250101_120000_a1b2c3";

records::Message reply(const test::OrphanRuns& f, std::string session_id = "s") {
  records::Message message = new_assistant_message(std::move(session_id), tovrin::ModelRoute{}, f.clock);
  message.content = "the reply";
  return message;
}

std::optional<records::ChatRun> finish(test::OrphanRuns& f, const RunFinish& finish, records::Message& message) {
  auto store = test::run_sync(f.env.service->store()->write(store::StoreWriteKey{}));
  return finish_run(*store, f.chat->run_events(), finish, message, f.clock, f.chat->diag());
}

TEST(FinishRun, EachRoadsFinish) {
  const json::Value error = json::Value{{"code", "agent_crash"}, {"message", "boom"}, {"retryable", false}};
  struct Case {
    const char* name;
    FinishedBy by;
    ChatRunStatus status;
    const char* phase;
    std::function<void(RunFinish&)> more;
    std::vector<std::string> events;
    std::uint32_t agent_count;
    std::optional<std::string> activity;
    std::optional<std::string> bound;  // the chat session's native session afterwards
  };
  const Case cases[] = {
      {"driver completed", FinishedBy::driver, ChatRunStatus::completed, "completed",
       [](RunFinish& f) {
         f.native_session_id = kRunNative;
         f.native_binding = kRunNative;
       },
       {"detail", "run_state"}, 2, std::nullopt, kRunNative},
      {"driver failed", FinishedBy::driver, ChatRunStatus::failed_visible, "failed_visible",
       [&](RunFinish& f) {
         f.failure_text = "boom";
         f.error_event = error;
         f.native_binding = kRunNative;
         f.activity = "Chat error in session s";
       },
       {"detail", "error", "run_state"}, 2, "Chat error in session s", kRunNative},
      {"driver stopped", FinishedBy::driver, ChatRunStatus::cancelled_by_user, "explicit_stop",
       [&](RunFinish& f) {
         f.failure_text = "explicit_stop: agent process cancelled by user";
         f.error_event = error;
         f.activity = "Chat error in session s";
       },
       {"detail", "error", "run_state"}, 2, "Chat error in session s", std::nullopt},
      {"never started", FinishedBy::recovery, ChatRunStatus::failed_visible, "failed_visible_agent_never_started",
       [](RunFinish& f) {
         f.failure_text = "agent was never started (launch blocked after 3 attempt(s))";
         f.failure_category = "agent_was_never_started";
       },
       {"detail", "run_state"}, 1, std::nullopt, std::nullopt},
      {"stale answer recovered", FinishedBy::recovery, ChatRunStatus::completed, "recovered_final",
       [](RunFinish& f) {
         f.native_session_id = kRunNative;
         f.native_binding = kRunNative;
         f.bind_before_state = true;
       },
       {"detail", "run_state"}, 1, std::nullopt, kRunNative},
      {"rehydrated failure", FinishedBy::recovery, ChatRunStatus::failed_visible,
       "failed_visible_after_restart_recovery",
       [&](RunFinish& f) {
         f.native_session_id = kRunNative;
         f.failure_text = "boom";
         f.error_event = error;
         f.error_before_notice = true;
       },
       {"error", "detail", "run_state"}, 1, std::nullopt, std::nullopt},
      {"rehydrated completion", FinishedBy::recovery, ChatRunStatus::completed, "completed_after_restart_recovery",
       [](RunFinish& f) {
         f.native_session_id = kRunNative;
         f.native_binding = kRunNative;
       },
       {"detail", "run_state"}, 1, std::nullopt, kRunNative},
  };
  for (const auto& c : cases) {
    test::OrphanRuns f;
    f.put(f.run("r", ChatRunStatus::running, "running"));
    RunFinish run_finish;
    run_finish.run_id = "r";
    run_finish.agent_id = "work";
    run_finish.by = c.by;
    run_finish.status = c.status;
    run_finish.phase = c.phase;
    c.more(run_finish);
    records::Message message = reply(f);
    const auto returned = finish(f, run_finish, message);

    ASSERT_TRUE(returned) << c.name;
    const records::ChatRun stored = f.stored("r");
    EXPECT_EQ(stored.status, c.status) << c.name;
    EXPECT_EQ(stored.phase, c.phase) << c.name;
    EXPECT_TRUE(stored.completed_at) << c.name;
    EXPECT_EQ(stored.final_message_id, message.id) << c.name;
    EXPECT_EQ(stored.native_session_id_actual, run_finish.native_session_id) << c.name;
    EXPECT_EQ(stored.error_summary, run_finish.failure_text) << c.name;
    EXPECT_EQ(stored.failure_category, run_finish.failure_category) << c.name;
    // The returned run is the one the "run_state" event carries.
    EXPECT_FALSE(returned->failure_category) << c.name;
    EXPECT_EQ(f.event_types("r"), c.events) << c.name;

    const auto messages = f.messages();
    ASSERT_EQ(messages.size(), 4u) << c.name;
    EXPECT_EQ(messages.back().id, message.id) << c.name;
    EXPECT_TRUE(messages.back().execution_events) << c.name;
    auto store = test::run_sync(f.env.service->store()->read());
    const records::Session& session = store->sessions.at("s");
    EXPECT_EQ(session.message_count, 4u) << c.name;
    EXPECT_EQ(session.last_message_preview, "the reply") << c.name;
    EXPECT_EQ(session.tovrin_session_id, c.bound) << c.name;
    EXPECT_EQ(store->agents.at("work").message_count, c.agent_count) << c.name;
    if (c.activity) {
      ASSERT_EQ(store->activities.size(), 1u) << c.name;
      EXPECT_EQ(store->activities.back().message, *c.activity) << c.name;
      EXPECT_EQ(store->activities.back().agent_id, "work") << c.name;
    } else {
      EXPECT_TRUE(store->activities.empty()) << c.name;
    }
  }
}

TEST(FinishRun, ARecoveryStoresItsReplyOnceAndADriverKeepsItsReplyWhenTheRunIsGone) {
  test::OrphanRuns f;
  f.put(f.run("r", ChatRunStatus::recovering_final, "recovering_final"));
  RunFinish recovered = recovery_finish(f.stored("r"), ChatRunStatus::completed, "recovered_final");
  records::Message message = reply(f);
  finish(f, recovered, message);
  finish(f, recovered, message);
  EXPECT_EQ(f.messages().size(), 4u);
  {
    auto store = test::run_sync(f.env.service->store()->read());
    EXPECT_EQ(store->agents.at("work").message_count, 1u);
  }

  // A chat deleted while its run worked: the run ends, and nothing is
  // written back for the chat (no message list, count or activity).
  records::ChatRun orphan = f.run("orphan", ChatRunStatus::running, "running");
  orphan.ombrel_session_id = "gone";
  orphan.agent_id = "work";
  f.put(orphan);
  records::Message lost = reply(f, "gone");
  RunFinish orphaned = recovery_finish(orphan, ChatRunStatus::completed, "recovered_final");
  orphaned.activity = "answered a deleted chat";
  orphaned.native_binding = kRunNative;
  const auto ended = finish(f, orphaned, lost);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, ChatRunStatus::completed);
  {
    auto store = test::run_sync(f.env.service->store()->read());
    EXPECT_FALSE(store->messages.contains("gone"));
    EXPECT_FALSE(store->sessions.contains("gone"));
    EXPECT_EQ(store->agents.at("work").message_count, 1u);
    for (const auto& activity : store->activities) EXPECT_NE(activity.message, "answered a deleted chat");
  }

  // The driver's reply is the user's answer: written though the run is gone.
  RunFinish driven;
  driven.run_id = "deleted";
  driven.agent_id = "work";
  driven.phase = "completed";
  records::Message answer = reply(f);
  EXPECT_FALSE(finish(f, driven, answer));
  EXPECT_EQ(f.messages().back().id, answer.id);
  auto store = test::run_sync(f.env.service->store()->read());
  EXPECT_EQ(store->agents.at("work").message_count, 3u);
}

// A run that has already ended keeps that end, whichever road comes to
// finish it again: nothing is written (no status flip, no second reply, no
// events, count, activity or binding), and the refusal is one line.
TEST(FinishRun, ARunAlreadyEndedIsNotFinishedAgain) {
  for (const ChatRunStatus ended :
       {ChatRunStatus::completed, ChatRunStatus::failed_visible, ChatRunStatus::cancelled_by_user}) {
    for (const FinishedBy by : {FinishedBy::driver, FinishedBy::recovery}) {
      SCOPED_TRACE(std::string(json::choice_text(ended)) + (by == FinishedBy::driver ? " driver" : " recovery"));
      test::OrphanRuns f;
      records::ChatRun run = f.run("r", ended, "ended");
      run.final_message_id = "first-reply";
      run.completed_at = run.updated_at;
      f.put(run);
      const json::Value before = runs::chat_run_json_value(f.stored("r"));
      RunFinish again;
      again.run_id = "r";
      again.agent_id = "work";
      again.by = by;
      again.status = ended == ChatRunStatus::completed ? ChatRunStatus::failed_visible : ChatRunStatus::completed;
      again.phase = "again";
      again.native_session_id = kRunNative;
      again.native_binding = kRunNative;
      again.failure_text = "boom";
      again.failure_category = "agent_crash";
      again.error_event = json::Value{{"code", "agent_crash"}};
      again.activity = "Chat error in session s";
      records::Message message = reply(f);

      testing::internal::CaptureStderr();
      const auto returned = finish(f, again, message);
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_FALSE(returned);
      EXPECT_EQ(runs::chat_run_json_value(f.stored("r")), before);
      EXPECT_TRUE(f.event_types("r").empty());
      EXPECT_EQ(f.messages().size(), 3u);
      auto store = test::run_sync(f.env.service->store()->read());
      EXPECT_EQ(store->agents.at("work").message_count, 0u);
      EXPECT_TRUE(store->activities.empty());
      EXPECT_FALSE(store->sessions.at("s").tovrin_session_id);
      const std::string line = "[chat-run] finish refused: the run has already ended run_id=r status=" +
                               std::string(json::choice_text(ended));
      EXPECT_EQ(err.find(line), 0u) << err;
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
  }
}

// A chat session with a native mirror of its own: the binding folds the
// mirror in only once no run of the session is unfinished, so the finish
// that binds before the run's new state leaves the mirror apart.
TEST(FinishRun, ABindingBeforeTheStateLeavesTheNativeMirrorApart) {
  constexpr const char* kChat = "6f1c2d3e-4a5b-4c6d-8e7f-901234567890";
  const std::string mirror = std::string("native:work:") + kRunNative;
  for (const bool before : {false, true}) {
    test::OrphanRuns f;
    {
      auto store = test::run_sync(f.env.service->store()->write(store::StoreWriteKey{}));
      records::Session chat = store->sessions.at("s");
      chat.id = kChat;
      chat.source = "ombrel";
      store->sessions[kChat] = chat;
      records::Session copy = chat;
      copy.id = mirror;
      copy.source = "native-tovrin";
      copy.tovrin_session_id = kRunNative;
      store->sessions[mirror] = copy;
      store->messages[mirror] = {test::chat_message("n1", records::MessageRole::user, "from the platform",
                                                    test::kClockStart - 100)};
      store->messages[mirror].edit().front().session_id = mirror;
    }
    auto run = f.run("r", ChatRunStatus::recovering_final, "recovering_final");
    run.ombrel_session_id = kChat;
    f.put(run);
    RunFinish recovered = recovery_finish(run, ChatRunStatus::completed, "recovered_final");
    recovered.native_session_id = kRunNative;
    recovered.native_binding = kRunNative;
    recovered.bind_before_state = before;
    records::Message message = reply(f, kChat);
    finish(f, recovered, message);

    auto store = test::run_sync(f.env.service->store()->read());
    EXPECT_EQ(store->sessions.at(kChat).tovrin_session_id, kRunNative) << before;
    EXPECT_EQ(store->sessions.contains(mirror), before) << before;
    EXPECT_EQ(store->messages.at(kChat).size(), before ? 1u : 2u) << before;
  }
}

}  // namespace
}  // namespace ombrel::chat
