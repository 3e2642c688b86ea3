#include "runs/events/run_activity.hpp"

#include "core/text/text.hpp"

#include <cstdint>

namespace ombrel::runs {

namespace {

// Under the label's lock, so a report that loses the race for the time
// cannot overwrite the winner's label afterwards.
void mark(std::atomic<std::int64_t>& time, std::mutex& mutex, std::string& label, std::int64_t at,
          std::string_view text) {
  std::lock_guard lock(mutex);
  std::int64_t current = time.load();
  do {
    if (at < current) return;
  } while (!time.compare_exchange_weak(current, at));
  label.assign(text);
}

std::int64_t since(std::int64_t then, std::int64_t now) { return now > then ? now - then : 0; }

}  // namespace

void mark_run_activity(RunActivityTracker& tracker, std::int64_t at_seconds, std::string_view label) {
  mark(tracker.last_activity, tracker.label_mutex, tracker.label, at_seconds, label);
}

void mark_weak_run_activity(RunActivityTracker& tracker, std::int64_t at_seconds, std::string_view label) {
  mark(tracker.last_weak_activity, tracker.weak_label_mutex, tracker.weak_label, at_seconds, label);
}

std::optional<std::string> current_native_session_id(const RunActivityTracker& tracker) {
  std::lock_guard lock(tracker.native_session_mutex);
  return tracker.native_session_id;
}

void set_native_session_id(RunActivityTracker& tracker, std::string_view id) {
  const std::string_view trimmed = core::trim(id);
  if (trimmed.empty()) return;
  std::lock_guard lock(tracker.native_session_mutex);
  tracker.native_session_id = std::string(trimmed);
}

ActivitySnapshot activity_snapshot(const RunActivityTracker& tracker, std::int64_t now_seconds) {
  ActivitySnapshot snap;
  snap.last_activity = tracker.last_activity.load();
  snap.seconds_since_activity = since(snap.last_activity, now_seconds);
  const std::int64_t weak = tracker.last_weak_activity.load();
  if (weak != 0) {
    snap.last_weak_activity = weak;
    snap.seconds_since_weak_activity = since(weak, now_seconds);
  }
  {
    std::lock_guard lock(tracker.label_mutex);
    snap.label = tracker.label;
  }
  {
    std::lock_guard lock(tracker.weak_label_mutex);
    snap.weak_label = tracker.weak_label;
  }
  return snap;
}

namespace {

std::int64_t as_seconds(std::uint64_t at) {
  return at > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(at);
}

}  // namespace

void TrackerActivityMarks::mark_run_activity(std::uint64_t at, std::string_view label) {
  runs::mark_run_activity(*tracker_, as_seconds(at), label);
}

void TrackerActivityMarks::mark_weak_run_activity(std::uint64_t at, std::string_view label) {
  runs::mark_weak_run_activity(*tracker_, as_seconds(at), label);
}

void TrackerActivityMarks::set_native_session_id(std::string_view id) { runs::set_native_session_id(*tracker_, id); }

std::uint64_t TrackerActivityMarks::last_activity_time() const {
  const std::int64_t at = tracker_->last_activity.load();
  return at < 0 ? 0 : static_cast<std::uint64_t>(at);
}

}  // namespace ombrel::runs
