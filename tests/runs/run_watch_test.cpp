// The run watch on a ManualClock with fake processor samples: the two
// schedules (a missed period included), the cap, the stop, the idle limit,
// the stale suspicion and its recovery, and weak against meaningful activity.

#include "runs/run_watch.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <vector>

#include "core/time/clock.hpp"
#include "runs/events/run_activity.hpp"

namespace ombrel::runs {
namespace {

using namespace std::chrono_literals;
using Checks = RunWatchSettings::Checks;
using V = WatchVerdict;

// Samples given one by one; the last one repeats.
class ScriptedStats final : public ProcessStats {
 public:
  explicit ScriptedStats(std::deque<std::optional<std::uint64_t>> samples) : samples_(std::move(samples)) {}
  std::optional<std::uint64_t> cpu_time(std::optional<int> pid) override {
    pids.push_back(pid);
    auto sample = samples_.front();
    if (samples_.size() > 1) samples_.pop_front();
    return sample;
  }
  std::vector<std::optional<int>> pids;

 private:
  std::deque<std::optional<std::uint64_t>> samples_;
};

RunWatchSettings child_settings() {
  RunWatchSettings s;
  s.checks = Checks::own_deadlines;
  s.tick = 500ms;
  s.heartbeat = 15s;
  s.cap = 6h;
  s.stale_after = 900s;
  s.weak_defer = 450s;
  s.generic_weak_sources = {"sleep_loop", std::string(kProcessCpuActivity)};
  return s;
}

RunWatchSettings turn_settings() {
  RunWatchSettings s;
  s.checks = Checks::at_ticks;
  s.tick = 1s;
  s.heartbeat = 15s;
  s.cap = 6h;
  s.idle_limit = 900s;
  return s;
}

class RunWatchTest : public ::testing::Test {
 protected:
  RunWatch make(RunWatchSettings settings) {
    tracker_ = std::make_shared<RunActivityTracker>(wall_seconds(clock_));
    return RunWatch(clock_, std::move(settings), tracker_);
  }
  // Every verdict until go_on.
  static std::vector<V> drain(RunWatch& watch) {
    std::vector<V> out;
    for (V v = watch.poll(); v != V::go_on; v = watch.poll()) {
      out.push_back(v);
      if (out.size() > 10) break;  // a verdict that never clears
    }
    return out;
  }
  // Moves to the watch's next deadline, as its loop's sleep would.
  void sleep_to_deadline(const RunWatch& watch) { clock_.advance(watch.next_deadline() - clock_.mono_now()); }
  core::Clock::Duration since_start() const { return clock_.mono_now() - start_; }

  core::ManualClock clock_;
  core::Clock::MonoTime start_ = clock_.mono_now();
  std::shared_ptr<RunActivityTracker> tracker_;
};

TEST_F(RunWatchTest, TheChildsScheduleSkipsMissedPeriodsAndKeepsItsBeat) {
  auto watch = make(child_settings());
  EXPECT_EQ(drain(watch), std::vector<V>{V::tick_due});  // the first tick at once
  EXPECT_EQ(watch.next_deadline(), start_ + 500ms);

  // Tick by tick to the first beat: 29 more ticks, one heartbeat, nothing twice.
  int ticks = 0, beats = 0;
  while (since_start() < 15s) {
    sleep_to_deadline(watch);
    for (V v : drain(watch)) (v == V::tick_due ? ticks : beats) += 1;
  }
  EXPECT_EQ(ticks, 30);
  EXPECT_EQ(beats, 1);

  // A beat taken late keeps the schedule: taken at 30.2 s, the next is at 45 s.
  clock_.advance(15s + 200ms);
  EXPECT_EQ(drain(watch), (std::vector<V>{V::heartbeat_due, V::tick_due}));
  clock_.advance(45s - since_start() - 1ms);
  EXPECT_EQ(drain(watch), std::vector<V>{V::tick_due});
  clock_.advance(1ms);
  EXPECT_EQ(drain(watch), std::vector<V>{V::heartbeat_due});

  // Asleep past three periods: one beat and one tick, the next beat a full
  // period later.
  clock_.advance(47s);
  EXPECT_EQ(drain(watch), (std::vector<V>{V::heartbeat_due, V::tick_due}));
  const auto woke = clock_.mono_now();
  EXPECT_EQ(watch.next_deadline(), woke + 500ms);
  clock_.advance(15s - 1ms);
  EXPECT_EQ(drain(watch), std::vector<V>{V::tick_due});
  clock_.advance(1ms);
  EXPECT_EQ(drain(watch), std::vector<V>{V::heartbeat_due});
}

TEST_F(RunWatchTest, TheCapComesFirstAtItsOwnDeadline) {
  RunWatchSettings s = child_settings();
  s.tick = {};
  s.cap = 40s;
  auto watch = make(s);
  EXPECT_EQ(watch.next_deadline(), start_ + 15s);
  clock_.advance(30s);
  EXPECT_EQ(drain(watch), std::vector<V>{V::heartbeat_due});
  EXPECT_EQ(watch.next_deadline(), start_ + 40s);
  clock_.advance(10s);
  // It holds from then on.
  EXPECT_EQ(watch.poll(), V::cap_reached);
  EXPECT_EQ(watch.poll(), V::cap_reached);

  // Elapsed and the cap count from the given start.
  RunWatch late(clock_, s, tracker_, clock_.mono_now() - 39s);
  EXPECT_EQ(late.elapsed(), 39s);
  clock_.advance(1s);
  EXPECT_EQ(late.poll(), V::cap_reached);
}

TEST_F(RunWatchTest, TheStopIsFoundWhereEachLoopLooks) {
  struct Case {
    const char* name;
    RunWatchSettings settings;
    core::Clock::Duration until_found;
  };
  RunWatchSettings child = child_settings();
  child.tick = {};
  const std::vector<Case> cases{{"child: at the next heartbeat", child, 15s},
                                {"service turn: at the next tick", turn_settings(), 1s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start_ = clock_.mono_now();
    auto watch = make(c.settings);
    (void)drain(watch);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    watch.watch_stop(flag);
    flag->store(true);
    EXPECT_EQ(watch.poll(), V::go_on);
    clock_.advance(c.until_found - 1ms);
    EXPECT_EQ(watch.poll(), V::go_on);
    clock_.advance(1ms);
    EXPECT_EQ(watch.poll(), V::stop_requested);
  }
}

TEST_F(RunWatchTest, TheServiceTurnChecksEachTickInOrder) {
  auto watch = make(turn_settings());
  watch.mark_activity("prompt_submit");
  EXPECT_EQ(watch.next_deadline(), start_);
  EXPECT_EQ(drain(watch), std::vector<V>{V::tick_due});
  EXPECT_EQ(watch.next_deadline(), start_ + 1s);

  // Ticks missed meanwhile come once; the heartbeat counts from the tick
  // that took the last one (15.3 s), so the tick at 30 s has none.
  clock_.advance(15s + 300ms);
  EXPECT_EQ(drain(watch), std::vector<V>{V::heartbeat_due});
  clock_.advance(14s + 700ms);
  EXPECT_EQ(drain(watch), std::vector<V>{V::tick_due});
  EXPECT_EQ(watch.next_deadline(), clock_.mono_now() + 1s);
  clock_.advance(1s);
  EXPECT_EQ(drain(watch), std::vector<V>{V::heartbeat_due});

  // All due together: the stop, then the idle limit, then the cap.
  bool held = true;
  watch.hold_idle_while([&] { return held; });
  clock_.advance(6h);
  EXPECT_EQ(watch.poll(), V::cap_reached);
  held = false;
  clock_.advance(1s);
  EXPECT_EQ(watch.poll(), V::idle_limit);
  auto flag = std::make_shared<std::atomic<bool>>(true);
  watch.watch_stop(flag);
  clock_.advance(1s);
  EXPECT_EQ(watch.poll(), V::stop_requested);
}

TEST_F(RunWatchTest, TheIdleLimitCountsMeaningfulSilenceUnlessHeld) {
  RunWatchSettings s = turn_settings();
  s.heartbeat = 2h;
  auto watch = make(s);
  watch.mark_activity("prompt_submit");
  (void)drain(watch);
  bool held = false;
  watch.hold_idle_while([&] { return held; });

  clock_.advance(899s + 500ms);
  watch.mark_weak_activity("sleep_loop");  // weak signs never reset it
  EXPECT_EQ(drain(watch), std::vector<V>{V::tick_due});
  EXPECT_EQ(watch.silence(), 899s + 500ms);
  clock_.advance(1s);  // past the limit while held
  held = true;
  EXPECT_EQ(drain(watch), std::vector<V>{V::tick_due});
  held = false;
  clock_.advance(1s);
  EXPECT_EQ(watch.poll(), V::idle_limit);
  EXPECT_EQ(watch.snapshot().label, "prompt_submit");

  // A meaningful mark starts the silence again, to the clock's precision.
  clock_.advance(1s);
  watch.mark_activity("tool.complete");
  clock_.advance(300ms);
  EXPECT_EQ(watch.silence(), 300ms);
  EXPECT_EQ(watch.snapshot().label, "tool.complete");
  // A newer mark written straight into the tracker counts in whole seconds.
  clock_.advance(2s);
  mark_run_activity(*tracker_, wall_seconds(clock_), "stdout");
  clock_.advance(1700ms);
  EXPECT_EQ(watch.silence(), 2s);
}

TEST_F(RunWatchTest, StaleIsSuspectedOncePerSilenceAndRecovers) {
  auto watch = make(child_settings());
  auto judge = [&] { return watch.judge_staleness(watch.snapshot()); };
  clock_.advance(899s);
  EXPECT_EQ(judge(), V::go_on);
  clock_.advance(1s);
  EXPECT_EQ(judge(), V::stale_suspected);
  clock_.advance(15s);
  EXPECT_EQ(judge(), V::go_on);  // the suspicion stands
  mark_weak_run_activity(*tracker_, wall_seconds(clock_), "sleep_loop");
  EXPECT_EQ(judge(), V::go_on);  // weak life is no recovery
  watch.mark_activity("stdout");
  EXPECT_EQ(judge(), V::recovered);
  EXPECT_EQ(judge(), V::go_on);
  clock_.advance(900s);
  EXPECT_EQ(judge(), V::stale_suspected);  // a new silent period
}

TEST_F(RunWatchTest, OnlyASpecificWeakSignalDefersTheSuspicion) {
  struct Case {
    const char* weak;
    core::Clock::Duration weak_age;
    V verdict;
  };
  const std::vector<Case> cases{
      {"approval_wait", 449s, V::go_on},
      {"approval_wait", 450s, V::stale_suspected},
      {"sleep_loop", 10s, V::stale_suspected},
      {"process_cpu", 0s, V::stale_suspected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.weak) + " " + std::to_string(c.weak_age.count()));
    auto watch = make(child_settings());
    clock_.advance(1000s - c.weak_age);
    watch.mark_weak_activity(c.weak);
    clock_.advance(c.weak_age);
    EXPECT_EQ(watch.judge_staleness(watch.snapshot()), c.verdict);
  }
}

TEST_F(RunWatchTest, RisingProcessorTimeIsWeakActivity) {
  auto watch = make(child_settings());
  auto stats = std::make_shared<ScriptedStats>(
      std::deque<std::optional<std::uint64_t>>{100, 100, std::nullopt, 130, 120, 121});
  watch.watch_process(stats, 42);  // the first sample marks nothing
  clock_.advance(15s);
  watch.sample_process();  // unchanged
  watch.sample_process();  // unreadable
  EXPECT_TRUE(watch.snapshot().weak_label.empty());
  watch.sample_process();  // 100 -> 130
  auto snap = watch.snapshot();
  EXPECT_EQ(snap.weak_label, kProcessCpuActivity);
  EXPECT_EQ(snap.last_weak_activity, wall_seconds(clock_));
  EXPECT_EQ(snap.label, "process_start");  // never meaningful
  clock_.advance(15s);
  watch.sample_process();  // 130 -> 120: no rise
  EXPECT_EQ(watch.snapshot().seconds_since_weak_activity, 15);
  watch.sample_process();  // 120 -> 121
  EXPECT_EQ(watch.snapshot().seconds_since_weak_activity, 0);
  EXPECT_EQ(stats->pids, std::vector<std::optional<int>>(6, 42));
}

}  // namespace
}  // namespace ombrel::runs
