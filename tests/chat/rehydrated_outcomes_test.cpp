// The stored end of a relaunched or resumed run: the completion and the
// visible failure, their closing events, and the runs they leave alone.

#include "chat/recovery/rehydrated_outcomes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "orphan_run_fixture.hpp"
#include "store/store_writes.hpp"

namespace ombrel::chat {
namespace {

using records::ChatRunStatus;

runs::ChatLaunchOutcome answer_text(std::string content) {
  runs::ChatLaunchOutcome answer;
  answer.content = std::move(content);
  return answer;
}

records::ChatRun retrying(test::OrphanRuns& f) {
  auto run = f.run("r", ChatRunStatus::recovering_provider, "provider_retrying");
  run.native_session_id_requested = "20250101_110000_d4e5f6";
  f.put(run);
  return run;
}

TEST(PersistRehydratedCompletion, AnswerMessageRunAndEvents) {
  struct Case {
    const char* name;
    std::string content;
    std::string details;
    std::string session_id;
    std::string expected_content;
    std::optional<std::string> expected_details;
    std::string expected_native;
  };
  const Case cases[] = {
      {"answer", "the answer", "", "20250101_120000_a1b2c3", "the answer", std::nullopt, "20250101_120000_a1b2c3"},
      {"blank", "  ", " ", "", std::string(kEmptyCompletionText), std::nullopt, "20250101_110000_d4e5f6"},
      {"details only", "", "ran 3 tools", " ", "", "ran 3 tools", "20250101_110000_d4e5f6"},
  };
  for (const auto& c : cases) {
    test::OrphanRuns f;
    const auto run = retrying(f);
    runs::ChatLaunchOutcome answer;
    answer.content = c.content;
    answer.execution_details = c.details;
    answer.session_id = c.session_id;
    answer.tool_calls.push_back(records::ToolCall{"t1", "search", json::Value::object(), std::nullopt});
    answer.reasoning = "thought";
    test::run_sync(persist_rehydrated_completion(*f.chat, run, answer, f.clock));

    const auto stored = f.stored("r");
    EXPECT_EQ(stored.status, ChatRunStatus::completed) << c.name;
    EXPECT_EQ(stored.phase, "completed_after_restart_recovery") << c.name;
    EXPECT_EQ(stored.native_session_id_actual, c.expected_native) << c.name;
    EXPECT_FALSE(stored.error_summary) << c.name;
    const auto messages = f.messages();
    ASSERT_EQ(messages.size(), 4u) << c.name;
    const records::Message& m = messages.back();
    EXPECT_EQ(stored.final_message_id, m.id) << c.name;
    EXPECT_EQ(m.content, c.expected_content) << c.name;
    EXPECT_EQ(m.execution_details, c.expected_details) << c.name;
    ASSERT_TRUE(m.tool_calls) << c.name;
    EXPECT_EQ(m.tool_calls->size(), 1u) << c.name;
    EXPECT_EQ(m.reasoning, "thought") << c.name;
    EXPECT_EQ(f.event_types("r"), (std::vector<std::string>{"detail", "run_state", "complete", "done"})) << c.name;
    auto store = test::run_sync(f.env.service->store()->read());
    EXPECT_EQ(store->sessions.at("s").tovrin_session_id, c.expected_native) << c.name;
    EXPECT_TRUE(std::filesystem::exists(f.env.store_path)) << c.name;
  }
}

TEST(PersistRehydratedFailure, VisibleFailureAndEvents) {
  test::OrphanRuns f;
  const auto run = retrying(f);
  test::run_sync(
      persist_rehydrated_failure(*f.chat, run, core::Error{"agent timed out", core::ErrorCode::timeout}, f.clock));
  const auto stored = f.stored("r");
  EXPECT_EQ(stored.status, ChatRunStatus::failed_visible);
  EXPECT_EQ(stored.phase, "failed_visible_after_restart_recovery");
  EXPECT_EQ(stored.error_summary, "agent timed out");
  EXPECT_TRUE(stored.completed_at);
  EXPECT_EQ(f.event_types("r"), (std::vector<std::string>{"error", "detail", "run_state", "complete", "done"}));
  const auto messages = f.messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(stored.final_message_id, messages.back().id);
  EXPECT_FALSE(messages.back().content.empty());
  EXPECT_TRUE(messages.back().execution_details);
  EXPECT_FALSE(messages.back().tool_calls);
  auto store = test::run_sync(f.env.service->store()->read());
  const auto& error = store->chat_run_events.at("r").front().payload;
  EXPECT_EQ(error->at("code"), "agent_timeout");
  // The trail kept on the message ends with the run's state, before its answer.
  ASSERT_TRUE(messages.back().execution_events);
  EXPECT_EQ(store->chat_run_events.at("r").back().type, "done");
}

TEST(PersistRehydratedFailure, AnEarlierReasoningEventMeansNoNotice) {
  test::OrphanRuns f;
  const auto run = retrying(f);
  {
    auto store = test::run_sync(f.env.service->store()->write(store::StoreWriteKey{}));
    runs::store_run_event(*store, f.chat->run_events(), "r", "detail",
                          json::Value{{"kind", "reasoning_summary"}, {"text", "x"}}, runs::now_date_time(f.clock));
  }
  test::run_sync(persist_rehydrated_failure(*f.chat, run, core::Error{"boom"}, f.clock));
  EXPECT_EQ(f.event_types("r"), (std::vector<std::string>{"detail", "error", "run_state", "complete", "done"}));
}

TEST(RehydratedOutcomes, RunsThatEndedOrHaveAReplyAreLeftAlone) {
  for (const auto status : {ChatRunStatus::completed, ChatRunStatus::failed_visible, ChatRunStatus::cancelled_by_user,
                            ChatRunStatus::recovering_provider}) {
    test::OrphanRuns f;
    auto run = retrying(f);
    const bool has_reply = status == ChatRunStatus::recovering_provider;
    {
      auto store = test::run_sync(f.env.service->store()->write(store::StoreWriteKey{}));
      store->chat_runs.at("r").status = status;
      if (has_reply) {
        store->messages.at("s").push_back(
            test::chat_message("reply", records::MessageRole::assistant, "already answered", test::kClockStart - 10));
      }
    }
    test::run_sync(persist_rehydrated_failure(*f.chat, run, core::Error{"boom"}, f.clock));
    test::run_sync(persist_rehydrated_completion(*f.chat, run, answer_text("late"), f.clock));
    EXPECT_EQ(f.stored("r").status, status);
    EXPECT_TRUE(f.event_types("r").empty());
    EXPECT_EQ(f.messages().size(), has_reply ? 4u : 3u);
    EXPECT_FALSE(std::filesystem::exists(f.env.store_path));
  }
}

TEST(RehydratedOutcomes, AFailedSaveIsReportedAndTheChangesStay) {
  test::OrphanRuns f;
  const auto run = retrying(f);
  std::ofstream(f.env.dir.path() / "blocker") << "x";
  auto broken = test::make_chat_service(std::make_shared<store::StoreService>(
      f.env.service->store(), (f.env.dir.path() / "blocker" / "store.json").string()));
  testing::internal::CaptureStderr();
  test::run_sync(persist_rehydrated_completion(*broken, run, answer_text("ok"), f.clock));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[chat-provider-recovery] failed to persist rehydrated completion for run 'r': "),
            std::string::npos)
      << err;
  EXPECT_EQ(f.stored("r").status, ChatRunStatus::completed);

  auto second = f.run("r2", ChatRunStatus::recovering_provider, "provider_retrying");
  second.user_message_id = "m2";
  f.put(second);
  {
    auto store = test::run_sync(f.env.service->store()->write(store::StoreWriteKey{}));
    store->messages.at("s").push_back(
        test::chat_message("m2", records::MessageRole::user, "next question", test::kClockStart - 5));
  }
  testing::internal::CaptureStderr();
  test::run_sync(persist_rehydrated_failure(*broken, second, core::Error{"boom"}, f.clock));
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[chat-provider-recovery] failed to persist rehydrated failure for run 'r2': "),
            std::string::npos)
      << err;
  EXPECT_EQ(f.stored("r2").status, ChatRunStatus::failed_visible);
}

}  // namespace
}  // namespace ombrel::chat
