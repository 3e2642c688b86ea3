#pragma once

// The clock side of one long-running run: when its next short tick and next
// heartbeat fall due, when its runtime cap is reached, whether the operator
// asked it to stop, and whether its silence makes it idle or suspected stale.
// The loop that carries the run feeds it (signs of life, processor time) and
// asks it two things: the next instant anything falls due, and what holds
// now. It reads time only from the injected clock, so a test drives a whole
// run's timing with a ManualClock and fake processor samples.
//
// The watch knows nothing of what a run emits: the loop turns each verdict
// into its own events. It belongs to the loop's coroutine; only the activity
// tracker and the stop flag are shared with other tasks.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/clock.hpp"
#include "runs/cancel_registry.hpp"

namespace ombrel::runs {

struct RunActivityTracker;
struct ActivitySnapshot;

// The processor time of a process; tests give their own samples so the
// machine's load adds no activity.
class ProcessStats {
 public:
  virtual ~ProcessStats() = default;
  // User plus system time in clock ticks; none without a pid or when the
  // process cannot be read.
  virtual std::optional<std::uint64_t> cpu_time(std::optional<int> pid) = 0;
};

struct RunWatchSettings {
  using Duration = core::Clock::Duration;

  // Where the stop, the idle limit, the cap and the heartbeat are looked at.
  enum class Checks {
    // The cap at its own deadline, the heartbeat on its schedule (each beat
    // a full period after the one before), the stop only at a heartbeat.
    own_deadlines,
    // All of them at each tick, in that order (stop, idle, cap, heartbeat);
    // a heartbeat comes a full period after the tick that took the last one.
    at_ticks,
  };

  Checks checks = Checks::own_deadlines;
  // The loop's short period; zero: no ticks.
  Duration tick{};
  Duration heartbeat = std::chrono::seconds(15);
  Duration cap = std::chrono::hours(6);
  // Meaningful silence that ends the run; none: silence never does.
  std::optional<Duration> idle_limit;
  // Meaningful silence that raises the stale suspicion (the run goes on);
  // none: never suspected.
  std::optional<Duration> stale_after;
  // A weak sign of life younger than this defers the suspicion, unless its
  // source is one of the generic ones.
  Duration weak_defer{};
  std::vector<std::string> generic_weak_sources;
};

enum class WatchVerdict {
  go_on,
  tick_due,
  heartbeat_due,
  stale_suspected,
  recovered,
  idle_limit,
  cap_reached,
  stop_requested,
};

// Whole seconds of the clock's calendar time, as activity is stamped.
std::int64_t wall_seconds(const core::Clock& clock);

// The weak activity the processor samples stand for.
inline constexpr std::string_view kProcessCpuActivity = "process_cpu";

class RunWatch {
 public:
  using Duration = core::Clock::Duration;
  using MonoTime = core::Clock::MonoTime;

  // Ticks and heartbeats count from now; the elapsed time and the cap from
  // `started` (a run whose set-up took a while counts that time too).
  RunWatch(core::Clock& clock, RunWatchSettings settings, std::shared_ptr<RunActivityTracker> activity,
           std::optional<MonoTime> started = std::nullopt);

  core::Clock& clock() const { return clock_; }
  const std::shared_ptr<RunActivityTracker>& activity() const { return activity_; }
  const RunWatchSettings& settings() const { return settings_; }

  std::int64_t wall_seconds() const { return runs::wall_seconds(clock_); }
  Duration elapsed() const;

  // ---- what feeds it ----

  // Stamped now. A mark made here keeps the clock's precision for the idle
  // limit; marks other tasks write straight into the tracker count in whole
  // seconds.
  void mark_activity(std::string_view label);
  void mark_weak_activity(std::string_view label);
  // The process whose rising processor time is weak activity; takes the
  // first sample, which marks nothing.
  void watch_process(std::shared_ptr<ProcessStats> stats, std::optional<int> pid);
  // A new sample: time used since the last one is a weak mark.
  void sample_process();
  void watch_stop(RunCancelFlag flag) { stop_ = std::move(flag); }
  // While this answers true the idle limit does not end the run (someone
  // else, an operator say, is being waited for).
  void hold_idle_while(std::function<bool()> held) { idle_held_ = std::move(held); }

  // ---- what it answers ----

  // The earliest instant at which poll() may answer other than go_on (the
  // stop flag aside, which is only looked at then).
  MonoTime next_deadline() const;
  // The first verdict that holds now; a tick or heartbeat it reports is
  // taken (the next is scheduled; a missed period is not made up). Ask again
  // until go_on, then sleep until next_deadline().
  WatchVerdict poll();
  // Meaningful silence so far.
  Duration silence() const;
  // The tracker as of now.
  ActivitySnapshot snapshot() const;
  // The stale rule on a heartbeat's snapshot: suspected once per silent
  // period (never while a suspicion stands), recovered once a later
  // meaningful activity shows up, otherwise go_on.
  WatchVerdict judge_staleness(const ActivitySnapshot& snap);

 private:
  MonoTime next_after(MonoTime due, Duration period) const;
  WatchVerdict poll_at_tick(MonoTime now);

  core::Clock& clock_;
  RunWatchSettings settings_;
  std::shared_ptr<RunActivityTracker> activity_;
  MonoTime started_;
  MonoTime next_tick_;
  MonoTime next_beat_;
  RunCancelFlag stop_;
  std::function<bool()> idle_held_;
  std::shared_ptr<ProcessStats> stats_;
  std::optional<int> pid_;
  std::optional<std::uint64_t> last_cpu_;
  // The last meaningful mark made through the watch: its instant and the
  // whole second written into the tracker.
  std::optional<MonoTime> own_mark_;
  std::int64_t own_mark_seconds_ = 0;
  // The meaningful time the standing suspicion was raised on.
  std::optional<std::int64_t> stale_mark_;
};

}  // namespace ombrel::runs
