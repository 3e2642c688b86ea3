// The stale-run sweep: which runs it selects, the launch-retry ladder of runs
// the agent never started, the three ends of a started run, and runs that
// moved between the selection and the write lock.

#include "chat/recovery/stale_sweep.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "orphan_run_fixture.hpp"
#include "support/fake_tovrin.hpp"
#include "support/scoped_env.hpp"
#include "store/store_writes.hpp"

namespace ombrel::chat {
namespace {

using records::ChatRunStatus;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Json = nlohmann::json;

std::vector<std::string> selected_ids(const std::vector<StaleRunCandidate>& candidates) {
  std::vector<std::string> ids;
  for (const auto& c : candidates) ids.push_back(c.seen.run_id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<records::ChatRun> sweep(test::OrphanRuns& f) {
  std::vector<StaleRunCandidate> candidates;
  {
    auto store = test::run_sync(f.env.service->store()->read());
    candidates = select_stale_chat_runs(*store, f.chat->live_runs(), f.clock);
  }
  for (auto& c : candidates) read_stale_run_evidence(f.chat->layout(), c, ombrel::core::process_diag_output());
  auto store = test::run_sync(f.env.service->store()->write(store::StoreWriteKey{}));
  return sweep_stale_chat_runs(*store, *f.chat, candidates, f.clock);
}

TEST(StaleSweepSelection, IdleTimeLivenessAndStatus) {
  test::OrphanRuns f;
  struct Case {
    const char* id;
    ChatRunStatus status;
    milliseconds idle;
    bool selected;
  };
  const Case cases[] = {
      {"idle-299.9", ChatRunStatus::running, milliseconds(299'900), false},
      {"idle-300", ChatRunStatus::running, seconds(300), true},
      {"queued", ChatRunStatus::queued, seconds(301), true},
      {"recovering-final", ChatRunStatus::recovering_final, seconds(3600), true},
      {"recovering-provider", ChatRunStatus::recovering_provider, seconds(3600), false},
      {"completed", ChatRunStatus::completed, seconds(3600), false},
      {"failed", ChatRunStatus::failed_visible, seconds(3600), false},
      {"cancelled", ChatRunStatus::cancelled_by_user, seconds(3600), false},
      {"live", ChatRunStatus::running, seconds(3600), false},
      {"live-lapsed", ChatRunStatus::running, seconds(3600), true},
      {"held", ChatRunStatus::running, seconds(3600), false},
      {"held-before", ChatRunStatus::running, seconds(3600), true},
  };
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    f.put(f.run(c.id, c.status, "running", c.idle));
    if (c.selected) expected.push_back(c.id);
  }
  // A turn at work holds its run however long it last touched it; a hold
  // given back leaves only the touch.
  f.chat->live_runs().touch("held", f.clock);
  auto held = f.chat->live_runs().hold("held");
  f.chat->live_runs().hold("held-before").reset();
  f.chat->live_runs().touch("live-lapsed", f.clock);
  f.clock.advance(seconds(61));  // no longer live
  f.chat->live_runs().touch("live", f.clock);
  f.clock.advance(seconds(60));  // still live
  // The idle times above were set before the clock moved.
  {
    auto store = test::run_sync(f.env.service->store()->write(store::StoreWriteKey{}));
    for (const auto& c : cases) {
      store->chat_runs.at(c.id).updated_at = core::DateTime::from_time_point(
          std::chrono::time_point_cast<std::chrono::nanoseconds>(f.clock.wall_now()) - c.idle);
    }
  }
  std::sort(expected.begin(), expected.end());
  auto store = test::run_sync(f.env.service->store()->read());
  EXPECT_EQ(selected_ids(select_stale_chat_runs(*store, f.chat->live_runs(), f.clock)), expected);
}

// A stored time may carry any year, beyond what a nanosecond time point
// holds: long idle is stale, a touch far ahead is not.
TEST(StaleSweepSelection, IdleTimeAcrossTheWholeRangeOfYears) {
  test::OrphanRuns f;
  const std::pair<const char*, bool> cases[] = {{"0000-01-01T00:00:00Z", true},
                                                {"1442-06-15T12:00:00Z", true},
                                                {"2611-06-15T12:00:00Z", false},
                                                {"9999-12-31T23:59:59Z", false}};
  std::vector<std::string> expected;
  for (const auto& [text, selected] : cases) {
    auto run = f.run(text, ChatRunStatus::running, "running", seconds(0));
    run.updated_at = *core::parse_rfc3339(text);
    f.put(run);
    if (selected) expected.push_back(text);
  }
  auto store = test::run_sync(f.env.service->store()->read());
  EXPECT_EQ(selected_ids(select_stale_chat_runs(*store, f.chat->live_runs(), f.clock)), expected);
}

TEST(StaleSweepSelection, WhatCountsAsNeverStarted) {
  test::OrphanRuns f;
  auto plain = f.run("plain", ChatRunStatus::running, "running");
  EXPECT_TRUE(run_never_started(plain));
  auto attempted = plain;
  attempted.launch_attempted_at = test::at(test::kClockStart - 900);
  EXPECT_FALSE(run_never_started(attempted));
  auto native = plain;
  native.native_session_id_actual = "20250101_120000_a1b2c3";
  EXPECT_FALSE(run_never_started(native));
  auto requested_only = plain;
  requested_only.native_session_id_requested = "20250101_120000_a1b2c3";
  EXPECT_TRUE(run_never_started(requested_only));
  auto scheduled = plain;
  scheduled.phase = "launch_retry_scheduled";
  EXPECT_FALSE(run_never_started(scheduled));
}

// A never-started run is scheduled twice (the relaunch claim moves it to
// "launch_retrying"; it goes stale again without the agent starting), then
// finished counting three launch attempts.
TEST(StaleSweep, NeverStartedRetryLadder) {
  test::OrphanRuns f;
  f.put(f.run("r", ChatRunStatus::queued, "queued"));
  for (std::uint32_t retry = 1; retry <= 2; ++retry) {
    testing::internal::CaptureStderr();
    const auto changed = sweep(f);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(changed.size(), 1u) << retry;
    const records::ChatRun run = f.stored("r");
    EXPECT_EQ(changed[0].launch_retry_attempts, retry);
    EXPECT_EQ(run.launch_retry_attempts, retry);
    EXPECT_EQ(run.status, ChatRunStatus::recovering_final);
    EXPECT_EQ(run.phase, "launch_retry_scheduled");
    EXPECT_EQ(run.updated_at, runs::now_date_time(f.clock));
    EXPECT_EQ(run.next_provider_recovery_at, runs::now_date_time(f.clock));
    EXPECT_NE(err.find("[chat-run-sweeper] scheduling launch retry " + std::to_string(retry) +
                       "/2 for run 'r' (agent was never started)"),
              std::string::npos)
        << err;
    EXPECT_TRUE(sweep(f).empty()) << "freshly scheduled, not stale";
    {
      auto store = test::run_sync(f.env.service->store()->write(store::StoreWriteKey{}));
      store->chat_runs.at("r").phase = "launch_retrying";
    }
    f.clock.advance(seconds(300));
  }
  EXPECT_EQ(f.event_types("r"), (std::vector<std::string>{"run_state", "run_state"}));

  const auto before = f.stored("r");
  testing::internal::CaptureStderr();
  const auto changed = sweep(f);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_FALSE(changed[0].failure_category) << "the returned run is the one the run_state event carries";
  const records::ChatRun run = f.stored("r");
  EXPECT_EQ(run.status, ChatRunStatus::failed_visible);
  EXPECT_EQ(run.phase, "failed_visible_agent_never_started");
  EXPECT_EQ(run.failure_category, "agent_was_never_started");
  EXPECT_EQ(run.error_summary, "agent was never started (launch blocked after 3 attempt(s))");
  EXPECT_NE(err.find("[chat-run-sweeper] run 'r' finalized as agent_was_never_started (agent was never started)"),
            std::string::npos)
      << err;
  EXPECT_EQ(f.event_types("r"), (std::vector<std::string>{"run_state", "run_state", "detail", "run_state"}));

  const auto messages = f.messages();
  ASSERT_EQ(messages.size(), 4u);
  const records::Message& m = messages.back();
  EXPECT_EQ(run.final_message_id, m.id);
  EXPECT_EQ(m.role, records::MessageRole::assistant);
  EXPECT_EQ(m.content,
            "Ombrel never started the Tovrin agent for run `r` (launch blocked after 3 launch attempt(s)). No agent "
            "output exists for this run. Check Execution Details for diagnostics.");
  const Json details = Json::parse(m.execution_details.value());
  EXPECT_EQ(details.at("launch_retry_attempts"), 2);
  EXPECT_EQ(details.at("phase_before_failure"), "launch_retrying");
  EXPECT_EQ(details.at("summary"), "agent was never started (launch blocked)");
  EXPECT_EQ(details.at("updated_at"), runs::chat_run_json_value(before).at("updated_at"));
  EXPECT_FALSE(m.tool_calls);
  ASSERT_TRUE(m.execution_events);
  EXPECT_TRUE(sweep(f).empty()) << "finished runs are not selected again";
  EXPECT_EQ(f.messages().size(), 4u);
}

TEST(StaleSweep, StartedRunWithoutAnswerFailsVisibly) {
  test::OrphanRuns f;
  auto started = f.run("r", ChatRunStatus::running, "running");
  started.native_session_id_actual = "20250101_120000_a1b2c3";
  f.put(started);
  const auto changed = sweep(f);
  ASSERT_EQ(changed.size(), 1u);
  const auto run = f.stored("r");
  EXPECT_EQ(run.status, ChatRunStatus::failed_visible);
  EXPECT_EQ(run.phase, "failed_visible");
  EXPECT_EQ(run.error_summary, std::string(kStaleNoAnswerReason));
  EXPECT_EQ(f.event_types("r"), (std::vector<std::string>{"run_state", "detail", "run_state"}));
  const auto messages = f.messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages.back().content,
            "Ombrel could not recover a final assistant response for run `r`. No live SSE stream or recoverable "
            "native Tovrin final answer was found after the run became stale. Check Execution Details for "
            "diagnostics.");
  const Json details = Json::parse(messages.back().execution_details.value());
  EXPECT_EQ(details.at("error"), "chat_run_recovery_failed_visible");
  // The details follow the recovering_final step that came first.
  EXPECT_EQ(details.at("status_before_failure"), "recovering_final");
  EXPECT_EQ(details.at("phase_before_failure"), "recovering_final");
  EXPECT_EQ(details.at("native_session_id_actual"), "20250101_120000_a1b2c3");
}

TEST(StaleSweep, RouteFailureBeatsAFoundAnswer) {
  test::OrphanRuns f;
  {
    auto store = test::run_sync(f.env.service->store()->write(store::StoreWriteKey{}));
    store->sessions.at("s").provider_override = "p";
    store->sessions.at("s").model_override = "m";
    records::ChatRunEvent rejected;
    rejected.run_id = "r";
    rejected.type = "detail";
    rejected.payload = {{"kind", "model_request_error"}, {"provider", "p"}, {"model", "m"}, {"http_status", 404}};
    store->chat_run_events["r"] = {rejected};
  }
  auto started = f.run("r", ChatRunStatus::running, "running");
  started.launch_attempted_at = test::at(test::kClockStart - 999);
  f.put(started);
  ASSERT_EQ(sweep(f).size(), 1u);
  const auto run = f.stored("r");
  EXPECT_EQ(run.status, ChatRunStatus::failed_visible);
  EXPECT_TRUE(run.error_summary.value_or("").starts_with("Selected route p/m was rejected")) << *run.error_summary;
  EXPECT_EQ(f.event_types("r"), (std::vector<std::string>{"detail", "run_state", "error", "detail", "run_state"}));
  const records::Message m = f.messages().back();
  EXPECT_TRUE(m.content.starts_with("Selected route p/m was rejected")) << m.content;
  EXPECT_EQ(Json::parse(m.execution_details.value()).at("error"), "chat_run_recovery_failed_visible");
}

TEST(StaleSweep, FoundNativeAnswerCompletesTheRun) {
  constexpr const char* kNative = "20250101_120000_a1b2c3";
  test::fake_tovrin::FakeTovrin fake(Json{
      {"profiles",
       {{"work",
         {{"state_db",
           {{"preset", "full"},
            {"messages", Json::array({{{"session_id", kNative},
                                       {"role", "assistant"},
                                       {"content", "the recovered answer"},
                                       {"tool_calls", R"([{"id":"t1","function":{"name":"x","arguments":"{}"}}])"},
                                       {"timestamp", test::kClockStart - 500}}})}}}}}}},
  });
  test::OrphanRuns f;
  test::ScopedEnv env;
  env.set("HOME", fake.home().home.string()).unset("TOVRIN_HOME");
  // The sweep reads the agent's records where the chat service's layout says.
  f.chat = test::make_chat_service(f.env.service);
  auto started = f.run("r", ChatRunStatus::running, "running");
  started.native_session_id_requested = kNative;
  started.launch_attempted_at = test::at(test::kClockStart - 999);
  f.put(started);

  ASSERT_EQ(sweep(f).size(), 1u);
  const auto run = f.stored("r");
  EXPECT_EQ(run.status, ChatRunStatus::completed);
  EXPECT_EQ(run.phase, "recovered_final");
  EXPECT_EQ(run.native_session_id_actual, kNative);
  const auto messages = f.messages();
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages.back().content, "the recovered answer");
  EXPECT_FALSE(messages.back().tool_calls) << "the sweep keeps no tool calls";
  EXPECT_EQ(run.final_message_id, messages.back().id);
  auto store = test::run_sync(f.env.service->store()->read());
  EXPECT_EQ(store->sessions.at("s").tovrin_session_id, kNative);
}

// The agent's records are read off the lock: a run that moved meanwhile is
// left for the next pass.
TEST(StaleSweep, ARunChangedAfterSelectionWaits) {
  test::OrphanRuns f;
  for (const char* id : {"updated", "phase", "moved-live", "held", "gone", "unchanged"}) {
    auto started = f.run(id, ChatRunStatus::running, "running");
    started.native_session_id_actual = "20250101_120000_a1b2c3";
    f.put(started);
  }
  std::vector<StaleRunCandidate> candidates;
  {
    auto store = test::run_sync(f.env.service->store()->read());
    candidates = select_stale_chat_runs(*store, f.chat->live_runs(), f.clock);
  }
  ASSERT_EQ(candidates.size(), 6u);
  for (auto& c : candidates) read_stale_run_evidence(f.chat->layout(), c, ombrel::core::process_diag_output());
  {
    auto store = test::run_sync(f.env.service->store()->write(store::StoreWriteKey{}));
    store->chat_runs.at("updated").updated_at = runs::now_date_time(f.clock);
    store->chat_runs.at("phase").phase = "streaming";
    store->chat_runs.erase("gone");
  }
  f.chat->live_runs().touch("moved-live", f.clock);
  const auto turn = f.chat->live_runs().hold("held");
  auto store = test::run_sync(f.env.service->store()->write(store::StoreWriteKey{}));
  const auto changed = sweep_stale_chat_runs(*store, *f.chat, candidates, f.clock);
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0].run_id, "unchanged");
  for (const char* id : {"updated", "phase", "moved-live", "held"}) {
    EXPECT_EQ(store->chat_runs.at(id).status, ChatRunStatus::running) << id;
    EXPECT_FALSE(store->chat_run_events.contains(id)) << id;
  }
  EXPECT_FALSE(store->chat_run_events.contains("gone"));
  EXPECT_EQ(store->messages.at("s").size(), 4u);
}

TEST(StaleSweep, TheServiceSweepSavesOnlyWhenRunsChanged) {
  test::OrphanRuns f;
  f.put(f.run("fresh", ChatRunStatus::running, "running", seconds(10)));
  testing::internal::CaptureStderr();
  EXPECT_TRUE(test::run_sync(run_stale_run_sweep(*f.chat, f.clock)).empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(std::filesystem::exists(f.env.store_path));

  f.put(f.run("a", ChatRunStatus::queued, "queued"));
  f.put(f.run("b", ChatRunStatus::queued, "queued"));
  testing::internal::CaptureStderr();
  EXPECT_EQ(test::run_sync(run_stale_run_sweep(*f.chat, f.clock)).size(), 2u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[chat-run-sweeper] finalized 2 stale chat run(s)"), std::string::npos) << err;
  ASSERT_TRUE(std::filesystem::exists(f.env.store_path));

  // A save that fails is reported; the changes stay in memory.
  f.put(f.run("c", ChatRunStatus::queued, "queued"));
  std::filesystem::remove_all(f.env.data);
  std::ofstream(f.env.data) << "not a folder";
  testing::internal::CaptureStderr();
  EXPECT_EQ(test::run_sync(run_stale_run_sweep(*f.chat, f.clock)).size(), 1u);
  const std::string failed = testing::internal::GetCapturedStderr();
  EXPECT_NE(failed.find("[chat-run-sweeper] failed to persist recovered chat runs: "), std::string::npos) << failed;
  EXPECT_EQ(f.stored("c").phase, "launch_retry_scheduled");
}

}  // namespace
}  // namespace ombrel::chat
