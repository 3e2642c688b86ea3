// The launch-retry worker with a scripted turn driver: which provider
// retries fall due, rehydration with its outcomes and its four slots, the
// relaunch of runs the sweep scheduled, and the worker's schedule.

#include "chat/recovery/launch_retry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "chat/intake/chat_context.hpp"
#include "chat/recovery/provider_recovery.hpp"
#include "core/async/channel.hpp"
#include "orphan_run_fixture.hpp"
#include "runs/run_status.hpp"
#include "store/persist/load.hpp"
#include "store/persist/save.hpp"
#include "support/fake_tovrin.hpp"
#include "support/scoped_env.hpp"
#include "support/wait.hpp"
#include "store/store_writes.hpp"
#include "support/store_service.hpp"

namespace ombrel::chat {
namespace {

using records::ChatRunStatus;
using std::chrono::seconds;

constexpr const char* kNative = "20250101_120000_a1b2c3";
constexpr const char* kRequested = "20250101_110000_d4e5f6";

struct TurnSeen {
  std::string run_id;
  std::string prompt;
  std::optional<std::string> resume;
  std::string content;
  std::optional<std::string> agent_name;
  bool live = false;
  int settled_before = 0;  // runs "first" and "second" already completed when this turn began
};

// The turn driver as a test scripts it: each turn sends a burst of events
// into its stream, waits for a gate token when gated, and answers with
// `answer_for`.
struct Script {
  core::ManualClock* clock = nullptr;
  store::StoreServicePtr service;
  std::mutex mutex;
  std::vector<TurnSeen> turns;
  bool gated = false;
  core::Channel<int> gate{64};
  std::function<runs::ChatLaunchResult(const std::string& run_id)> answer_for = [](const std::string& run_id) {
    runs::ChatLaunchOutcome answer;
    answer.content = "answer for " + run_id;
    return runs::ChatLaunchResult(answer);
  };

  std::vector<TurnSeen> seen() {
    std::lock_guard lock(mutex);
    return turns;
  }
  std::size_t count() { return seen().size(); }
};

boost::asio::awaitable<runs::ChatLaunchResult> scripted_turn(std::shared_ptr<Script> script,
                                                             ProviderRecoveryTurn turn) {
  TurnSeen seen{turn.run.run_id,          turn.prompt, turn.resume_session_id, turn.context.content,
                turn.context.agent_name, turn.chat->live_runs().is_live(turn.run.run_id, *script->clock)};
  {
    auto store = co_await script->service->store()->read();
    for (const char* id : {"first", "second"}) {
      auto run = store->chat_runs.find(id);
      if (run != store->chat_runs.end() && run->second.status == ChatRunStatus::completed) ++seen.settled_before;
    }
  }
  {
    std::lock_guard lock(script->mutex);
    script->turns.push_back(seen);
  }
  // More than the channel of one holds: only a drain lets the turn go on.
  for (int i = 0; i < 5; ++i) co_await runs::send_run_stream_event(turn.stream, "status", json::Value{{"n", i}});
  if (script->gated) co_await script->gate.receive();
  co_return script->answer_for(turn.run.run_id);
}

struct Worker {
  test::OrphanRuns f;
  std::shared_ptr<ChatService> chat = f.chat;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  LaunchRetryDeps deps;
  test::ContextThread ctx;  // last: stopped before the clock and store go

  Worker() {
    script->clock = &f.clock;
    script->service = f.env.service;
    deps.clock = &f.clock;
    deps.recover = [script = script](ProviderRecoveryTurn turn, runs::ChatLauncher) {
      return scripted_turn(script, std::move(turn));
    };
  }

  void pass() { test::get(ctx.spawn(launch_retry_pass(*chat, deps))); }

  records::ChatRun due_retry(std::string id) {
    auto run = f.in_own_session(
        f.run(std::move(id), ChatRunStatus::recovering_provider, "provider_retry_scheduled", seconds(30)));
    run.native_session_id_actual = kNative;
    run.next_provider_recovery_at = runs::now_date_time(f.clock);
    f.put(run);
    return run;
  }

  void wait_for_status(const std::string& id, ChatRunStatus status) {
    test::wait_or_throw([&] { return f.stored(id).status == status; }, "run " + id + " to settle");
  }
};

TEST(DueProviderRetries, DueTimesPhasesNativeSessionsAndLiveness) {
  test::OrphanRuns f;
  RehydrationSlots slots;
  const core::DateTime now = runs::now_date_time(f.clock);
  auto retry = [&](std::string id) {
    auto run = f.run(std::move(id), ChatRunStatus::recovering_provider, "provider_retry_scheduled", seconds(30));
    run.native_session_id_actual = kNative;
    run.next_provider_recovery_at = now;
    return run;
  };
  std::vector<records::ChatRun> runs;
  runs.push_back(retry("due-now"));
  auto future = retry("due-later");
  future.next_provider_recovery_at = test::at(test::kClockStart + 1);
  runs.push_back(future);
  auto interrupted = retry("interrupted");
  interrupted.next_provider_recovery_at.reset();
  interrupted.phase = "provider_retrying";
  runs.push_back(interrupted);
  auto unscheduled = retry("unscheduled");
  unscheduled.next_provider_recovery_at.reset();
  runs.push_back(unscheduled);
  auto no_native = retry("no-native");
  no_native.native_session_id_actual.reset();
  no_native.native_session_id_requested = kRequested;
  runs.push_back(no_native);
  auto running = retry("running");
  running.status = ChatRunStatus::running;
  runs.push_back(running);
  runs.push_back(retry("touched-60s"));
  runs.push_back(retry("touched-61s"));
  runs.push_back(retry("held"));
  for (const auto& run : runs) f.put(run);

  f.chat->live_runs().touch("touched-61s", f.clock);
  f.clock.advance(seconds(1));
  f.chat->live_runs().touch("touched-60s", f.clock);
  f.clock.advance(seconds(60));
  ASSERT_TRUE(slots.try_take("held"));

  auto store = test::run_sync(f.env.service->store()->read());
  auto due = due_provider_retries(*store, f.chat->live_runs(), f.clock, slots);
  std::sort(due.begin(), due.end());
  EXPECT_EQ(due, (std::vector<std::string>{"due-later", "due-now", "interrupted", "touched-61s"}))
      << "due-later fell due while the clock moved";
}

TEST(RehydrationSlots, FourRunsAtOnceEachOnce) {
  RehydrationSlots slots;
  for (const char* id : {"a", "b", "c", "d"}) EXPECT_TRUE(slots.try_take(id)) << id;
  EXPECT_TRUE(slots.full());
  EXPECT_FALSE(slots.try_take("e"));
  slots.release("b");
  EXPECT_FALSE(slots.try_take("a")) << "a run holds one slot at most";
  EXPECT_TRUE(slots.try_take("e"));
  EXPECT_EQ(slots.in_use(), 4u);
}

TEST(Rehydration, AnswersAndFailuresAreStoredAsTheirOutcomes) {
  Worker w;
  w.due_retry("ok");
  w.due_retry("fails");
  w.script->answer_for = [](const std::string& run_id) -> runs::ChatLaunchResult {
    if (run_id == "fails") return std::unexpected(core::Error{"provider unavailable", core::ErrorCode::upstream});
    runs::ChatLaunchOutcome answer;
    answer.content = "continued answer";
    answer.session_id = kNative;
    return answer;
  };
  w.pass();
  w.wait_for_status("ok", ChatRunStatus::completed);
  w.wait_for_status("fails", ChatRunStatus::failed_visible);
  EXPECT_EQ(w.f.stored("ok").phase, "completed_after_restart_recovery");
  EXPECT_EQ(w.f.stored("fails").phase, "failed_visible_after_restart_recovery");
  EXPECT_EQ(w.f.stored("fails").error_summary, "provider unavailable");

  const auto turns = w.script->seen();
  ASSERT_EQ(turns.size(), 2u);
  for (const auto& turn : turns) {
    EXPECT_EQ(turn.prompt, std::string(kProviderContinuationPrompt)) << "the user's text is not part of the prompt";
    EXPECT_EQ(turn.content, "current question");
    EXPECT_EQ(turn.resume, kNative);
    EXPECT_EQ(turn.agent_name, "Worker");
    EXPECT_TRUE(turn.live) << turn.run_id;
    EXPECT_FALSE(w.chat->live_runs().is_live(turn.run_id, w.f.clock)) << turn.run_id;
  }
  test::wait_or_throw([&] { return w.deps.slots->in_use() == 0; }, "the slots to be given back");
  const auto messages = w.f.messages("s-ok");
  EXPECT_TRUE(std::any_of(messages.begin(), messages.end(),
                          [](const records::Message& m) { return m.content == "continued answer"; }));
}

TEST(Rehydration, AGoneUserMessageEndsTheRunVisibly) {
  Worker w;
  auto run = w.due_retry("orphan");
  run.user_message_id = "deleted";
  w.f.put(run);
  testing::internal::CaptureStderr();
  w.pass();
  w.wait_for_status("orphan", ChatRunStatus::failed_visible);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[chat-provider-recovery] cannot rehydrate run 'orphan' because its persisted user message is "
                     "missing"),
            std::string::npos)
      << err;
  EXPECT_EQ(w.script->count(), 0u);
  EXPECT_EQ(w.f.stored("orphan").error_summary, std::string(kUserMessageGoneError));
  test::wait_or_throw([&] { return w.deps.slots->in_use() == 0; }, "the slot to be given back");
  w.pass();
  EXPECT_EQ(w.f.event_types("orphan").back(), "done") << "not claimed again";
}

TEST(Rehydration, FourAtOnceAndNoRunClaimedTwice) {
  Worker w;
  w.script->gated = true;
  for (const char* id : {"r1", "r2", "r3", "r4", "r5"}) w.due_retry(id);
  w.pass();
  test::wait_or_throw([&] { return w.script->count() == 4; }, "four turns");
  EXPECT_EQ(w.deps.slots->in_use(), 4u);

  // The four turns outlive their live mark; their slots still keep them.
  w.f.clock.advance(seconds(120));
  w.pass();
  EXPECT_EQ(w.script->count(), 4u);
  std::vector<std::string> waiting;
  for (const char* id : {"r1", "r2", "r3", "r4", "r5"}) {
    if (w.f.stored(id).phase == "provider_retry_scheduled") waiting.push_back(id);
  }
  ASSERT_EQ(waiting.size(), 1u) << "one run left unclaimed for a later pass";

  for (int i = 0; i < 4; ++i) w.script->gate.try_send(1);
  test::wait_or_throw([&] { return w.deps.slots->in_use() == 0; }, "the four turns to end");
  w.script->gate.try_send(1);
  w.pass();
  w.wait_for_status(waiting[0], ChatRunStatus::completed);
  auto turns = w.script->seen();
  ASSERT_EQ(turns.size(), 5u);
  std::vector<std::string> ids;
  for (const auto& t : turns) ids.push_back(t.run_id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2", "r3", "r4", "r5"}));
  EXPECT_EQ(turns.back().run_id, waiting[0]);
}

records::ChatRun scheduled(test::OrphanRuns& f, std::string id) {
  auto run = f.in_own_session(f.run(std::move(id), ChatRunStatus::recovering_final, "launch_retry_scheduled", seconds(5)));
  run.native_session_id_requested = kRequested;
  run.launch_retry_attempts = 1;
  f.put(run);
  return run;
}

TEST(Relaunch, ScheduledRunsOneAfterAnother) {
  Worker w;
  {
    auto store = test::run_sync(w.f.env.service->store()->write(store::StoreWriteKey{}));
    store->sessions.at("s").context_summary = "talked about turnips";  // copied into each run's own session
  }
  scheduled(w.f, "first");
  scheduled(w.f, "second");
  auto finished = scheduled(w.f, "finished");
  finished.status = ChatRunStatus::cancelled_by_user;
  w.f.put(finished);
  auto orphan = scheduled(w.f, "orphan");
  orphan.user_message_id = "a0";  // there, but not as a user message
  w.f.put(orphan);

  testing::internal::CaptureStderr();
  w.pass();
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(w.f.stored("first").status, ChatRunStatus::completed);
  EXPECT_EQ(w.f.stored("second").status, ChatRunStatus::completed);
  EXPECT_EQ(w.f.stored("finished").status, ChatRunStatus::cancelled_by_user);
  EXPECT_EQ(w.f.stored("finished").phase, "launch_retry_scheduled");
  const auto orphaned = w.f.stored("orphan");
  EXPECT_EQ(orphaned.status, ChatRunStatus::failed_visible);
  EXPECT_EQ(orphaned.error_summary, std::string(kUserMessageGoneError));
  EXPECT_NE(err.find("[chat-run-launch-retry] cannot relaunch run 'orphan': its persisted user message is missing"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[chat-run-launch-retry] relaunch for run 'first' finished with success"), std::string::npos)
      << err;

  const auto turns = w.script->seen();
  ASSERT_EQ(turns.size(), 2u);
  std::vector<records::Message> history = w.f.messages("s-first");
  history.erase(std::remove_if(history.begin(), history.end(),
                               [](const records::Message& m) { return m.id != "m0" && m.id != "a0"; }),
                history.end());
  const std::string expected_prompt =
      build_recovery_prompt(history, "current question", std::string("talked about turnips"));
  for (const auto& turn : turns) {
    EXPECT_EQ(turn.prompt, expected_prompt) << turn.run_id;
    EXPECT_NE(turn.prompt.find("earlier answer"), std::string::npos);
    EXPECT_EQ(turn.resume, kRequested);
    EXPECT_TRUE(turn.live);
  }
  // The second relaunch starts only once the first one's outcome is stored.
  EXPECT_EQ(turns[0].settled_before, 0);
  EXPECT_EQ(turns[1].settled_before, 1);
}

TEST(Relaunch, AFailedRelaunchAndAClaimThatLostItsRun) {
  Worker w;
  w.script->answer_for = [](const std::string&) -> runs::ChatLaunchResult {
    return std::unexpected(core::Error{"Agent process exited (code 1)"});
  };
  auto run = scheduled(w.f, "fails");
  test::get(w.ctx.spawn(relaunch_chat_run(*w.chat, w.deps, run)));
  EXPECT_EQ(w.f.stored("fails").status, ChatRunStatus::failed_visible);
  EXPECT_EQ(w.f.stored("fails").phase, "failed_visible_after_restart_recovery");

  // Another writer moved the run between the selection and the claim.
  auto moved = scheduled(w.f, "moved");
  {
    auto store = test::run_sync(w.f.env.service->store()->write(store::StoreWriteKey{}));
    store->chat_runs.at("moved").phase = "launch_retrying";
  }
  test::get(w.ctx.spawn(relaunch_chat_run(*w.chat, w.deps, moved)));
  EXPECT_EQ(w.script->count(), 1u);
  EXPECT_EQ(w.f.stored("moved").status, ChatRunStatus::recovering_final);
  EXPECT_TRUE(w.f.event_types("moved").empty());
}

// A restart during the relaunch must not find the run still scheduled.
TEST(LaunchRetryWorker, FirstPassAtOnceThenOneIntervalAfterEachPass) {
  Worker w;
  w.f.put(w.f.in_own_session(w.f.run("stale", ChatRunStatus::queued, "queued")));
  auto chat = test::make_chat_service(w.f.env.service, {}, w.deps);
  ASSERT_TRUE(chat->start(w.ctx.executor()));
  // The first pass schedules the never-started run and relaunches it.
  w.wait_for_status("stale", ChatRunStatus::completed);
  test::wait_or_throw([&] { return w.f.clock.sleeper_count() == 1; }, "the worker to sleep");
  EXPECT_EQ(w.f.clock.next_deadline() - w.f.clock.mono_now(), w.deps.interval);

  scheduled(w.f, "later");
  w.f.clock.advance(w.deps.interval - seconds(1));
  EXPECT_EQ(w.f.stored("later").phase, "launch_retry_scheduled");
  w.f.clock.advance(seconds(1));
  w.wait_for_status("later", ChatRunStatus::completed);
  EXPECT_EQ(w.script->count(), 2u);
}

// A store saved with one run of each kind left behind, loaded again as a
// restarted service loads it: the first pass settles every one of them.
TEST(LaunchRetryWorker, TheFirstPassAfterARestartSettlesEveryKind) {
  constexpr const char* kSilent = "20250101_130000_b7c8d9";
  test::fake_tovrin::FakeTovrin fake(nlohmann::json{
      {"profiles",
       {{"work",
         {{"state_db",
           {{"preset", "full"},
            {"messages", nlohmann::json::array({{{"session_id", kNative},
                                                 {"role", "assistant"},
                                                 {"content", "answer found on disk"},
                                                 {"timestamp", test::kClockStart - 500}}})}}}}}}},
  });
  Worker before;
  Worker after;  // a second store fixture, made before HOME points at the platform
  test::ScopedEnv home;
  home.set("HOME", fake.home().home.string()).unset("TOVRIN_HOME");
  auto& f = before.f;
  f.put(f.in_own_session(f.run("never", ChatRunStatus::queued, "queued")));
  auto answered = f.in_own_session(f.run("answered", ChatRunStatus::running, "streaming"));
  answered.native_session_id_actual = kNative;
  f.put(answered);
  auto silent = f.in_own_session(f.run("silent", ChatRunStatus::running, "streaming"));
  silent.native_session_id_actual = kSilent;
  f.put(silent);
  before.due_retry("due");
  // The whole store on disk, as a commit leaves it.
  ASSERT_TRUE(test::run_sync(f.env.service->commit([](store::AppStore&) {}, store::Durability::sync)).saved);

  auto loaded = store::load_store_at(f.env.store_path, f.clock, f.env.registry());
  ASSERT_TRUE(loaded) << loaded.error().message;
  after.deps.clock = &f.clock;
  after.script->clock = &f.clock;
  after.script->service = ombrel::test::make_store_service(store::make_store_handle(std::move(*loaded)),
                                                                f.env.store_path, f.env.run_events);
  after.chat = test::make_chat_service(after.script->service);
  after.pass();

  auto stored = [&](const std::string& id) {
    auto store = test::run_sync(after.script->service->store()->read());
    return store->chat_runs.at(id);
  };
  test::wait_or_throw([&] { return stored("due").status == ChatRunStatus::completed; }, "the rehydration");
  EXPECT_EQ(stored("never").status, ChatRunStatus::completed);
  EXPECT_EQ(stored("never").phase, "completed_after_restart_recovery");
  EXPECT_EQ(stored("never").launch_retry_attempts, 1u);
  EXPECT_EQ(stored("answered").status, ChatRunStatus::completed);
  EXPECT_EQ(stored("answered").phase, "recovered_final");
  EXPECT_EQ(stored("silent").status, ChatRunStatus::failed_visible);
  EXPECT_EQ(stored("silent").phase, "failed_visible");
  EXPECT_EQ(stored("due").phase, "completed_after_restart_recovery");
  {
    auto store = test::run_sync(after.script->service->store()->read());
    EXPECT_EQ(store->messages.at("s-answered").back().content, "answer found on disk");
  }

  const auto turns = after.script->seen();
  ASSERT_EQ(turns.size(), 2u);
  for (const auto& turn : turns) {
    if (turn.run_id == "due") {
      EXPECT_EQ(turn.prompt, std::string(kProviderContinuationPrompt));
      EXPECT_EQ(turn.resume, kNative);
    } else {
      EXPECT_EQ(turn.run_id, "never");
      EXPECT_NE(turn.prompt.find("current question"), std::string::npos);
      EXPECT_NE(turn.prompt.find("earlier answer"), std::string::npos);
    }
  }
  // Everything settled reached the store file.
  test::wait_or_throw([&] { return after.deps.slots->in_use() == 0; }, "the rehydration to end");
  auto reloaded = store::load_store_at(f.env.store_path, f.clock, f.env.registry());
  ASSERT_TRUE(reloaded);
  for (const char* id : {"never", "answered", "silent", "due"}) {
    EXPECT_TRUE(runs::is_terminal_status(reloaded->chat_runs.at(id).status)) << id;
  }
}

TEST(LaunchRetryWorker, TheBinaryScalesIntervalAndStaleness) {
  using std::chrono::milliseconds;
  const LaunchRetryDeps scaled = scaled_launch_retry_deps(LaunchRetryDeps{}, 0.01);
  EXPECT_EQ(scaled.interval, milliseconds(600));
  EXPECT_EQ(scaled.stale_after, seconds(3));
  for (double unscaled : {1.0, 0.0, -1.0, 2.0}) {
    const LaunchRetryDeps same = scaled_launch_retry_deps(LaunchRetryDeps{}, unscaled);
    EXPECT_EQ(same.interval, seconds(60)) << unscaled;
    EXPECT_EQ(same.stale_after, seconds(300)) << unscaled;
  }
  // Without a turn driver the worker is not started at all; with one, once.
  Worker w;
  EXPECT_THROW(test::make_chat_service(w.f.env.service)->start(w.ctx.executor()), std::invalid_argument);
  auto chat = test::make_chat_service(w.f.env.service, {}, w.deps);
  EXPECT_TRUE(chat->start(w.ctx.executor()));
  EXPECT_FALSE(chat->start(w.ctx.executor()));
  chat->stop();
}

}  // namespace
}  // namespace ombrel::chat
