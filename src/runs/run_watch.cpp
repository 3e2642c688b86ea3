#include "runs/run_watch.hpp"

#include <algorithm>

#include "runs/events/run_activity.hpp"

namespace ombrel::runs {

RunWatch::RunWatch(core::Clock& clock, RunWatchSettings settings, std::shared_ptr<RunActivityTracker> activity,
                   std::optional<MonoTime> started)
    : clock_(clock), settings_(std::move(settings)), activity_(std::move(activity)) {
  const MonoTime now = clock_.mono_now();
  started_ = started.value_or(now);
  next_tick_ = now;
  next_beat_ = now + settings_.heartbeat;
}

std::int64_t wall_seconds(const core::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
}

RunWatch::Duration RunWatch::elapsed() const {
  const MonoTime now = clock_.mono_now();
  return now > started_ ? now - started_ : Duration::zero();
}

void RunWatch::mark_activity(std::string_view label) {
  const std::int64_t at = wall_seconds();
  mark_run_activity(*activity_, at, label);
  own_mark_ = clock_.mono_now();
  own_mark_seconds_ = at;
}

void RunWatch::mark_weak_activity(std::string_view label) { mark_weak_run_activity(*activity_, wall_seconds(), label); }

void RunWatch::watch_process(std::shared_ptr<ProcessStats> stats, std::optional<int> pid) {
  stats_ = std::move(stats);
  pid_ = pid;
  last_cpu_ = stats_ ? stats_->cpu_time(pid_) : std::nullopt;
}

void RunWatch::sample_process() {
  if (!stats_) return;
  const auto sample = stats_->cpu_time(pid_);
  if (!sample) return;
  if (last_cpu_ && *last_cpu_ < *sample) mark_weak_activity(kProcessCpuActivity);
  last_cpu_ = sample;
}

RunWatch::MonoTime RunWatch::next_deadline() const {
  const bool ticks = settings_.tick > Duration::zero();
  if (settings_.checks == RunWatchSettings::Checks::at_ticks) return ticks ? next_tick_ : MonoTime::max();
  MonoTime next = std::min(started_ + settings_.cap, next_beat_);
  return ticks ? std::min(next, next_tick_) : next;
}

RunWatch::MonoTime RunWatch::next_after(MonoTime due, Duration period) const {
  const MonoTime now = clock_.mono_now();
  return due + period > now ? due + period : now + period;
}

WatchVerdict RunWatch::poll() {
  const MonoTime now = clock_.mono_now();
  const bool ticks = settings_.tick > Duration::zero();
  if (settings_.checks == RunWatchSettings::Checks::at_ticks) {
    if (!ticks || now < next_tick_) return WatchVerdict::go_on;
    next_tick_ = next_after(next_tick_, settings_.tick);
    return poll_at_tick(now);
  }
  if (now - started_ >= settings_.cap) return WatchVerdict::cap_reached;
  if (now >= next_beat_) {
    next_beat_ = next_after(next_beat_, settings_.heartbeat);
    return stop_ && stop_->load() ? WatchVerdict::stop_requested : WatchVerdict::heartbeat_due;
  }
  if (ticks && now >= next_tick_) {
    next_tick_ = next_after(next_tick_, settings_.tick);
    return WatchVerdict::tick_due;
  }
  return WatchVerdict::go_on;
}

WatchVerdict RunWatch::poll_at_tick(MonoTime now) {
  if (stop_ && stop_->load()) return WatchVerdict::stop_requested;
  if (settings_.idle_limit && silence() >= *settings_.idle_limit && !(idle_held_ && idle_held_())) {
    return WatchVerdict::idle_limit;
  }
  if (now - started_ >= settings_.cap) return WatchVerdict::cap_reached;
  if (now >= next_beat_) {
    next_beat_ = now + settings_.heartbeat;
    return WatchVerdict::heartbeat_due;
  }
  return WatchVerdict::tick_due;
}

RunWatch::Duration RunWatch::silence() const {
  const std::int64_t last = activity_->last_activity.load();
  if (own_mark_ && last == own_mark_seconds_) {
    const MonoTime now = clock_.mono_now();
    return now > *own_mark_ ? now - *own_mark_ : Duration::zero();
  }
  return std::chrono::seconds(std::max<std::int64_t>(wall_seconds() - last, 0));
}

ActivitySnapshot RunWatch::snapshot() const { return activity_snapshot(*activity_, wall_seconds()); }

WatchVerdict RunWatch::judge_staleness(const ActivitySnapshot& snap) {
  if (stale_mark_) {
    if (snap.last_activity <= *stale_mark_) return WatchVerdict::go_on;
    stale_mark_.reset();
    return WatchVerdict::recovered;
  }
  if (!settings_.stale_after || std::chrono::seconds(snap.seconds_since_activity) < *settings_.stale_after) {
    return WatchVerdict::go_on;
  }
  const auto& generic = settings_.generic_weak_sources;
  const bool specific_weak =
      !snap.weak_label.empty() && std::find(generic.begin(), generic.end(), snap.weak_label) == generic.end();
  if (specific_weak && snap.seconds_since_weak_activity &&
      std::chrono::seconds(*snap.seconds_since_weak_activity) < settings_.weak_defer) {
    return WatchVerdict::go_on;
  }
  stale_mark_ = snap.last_activity;
  return WatchVerdict::stale_suspected;
}

}  // namespace ombrel::runs
