#pragma once

// The small record a launched run's watchers share: when the run last
// showed life and doing what, its weaker signs of life, and the agent
// platform session it uses. Any of the run's tasks may call these at any
// time; the times are single atomics (readers never wait), each text has a
// lock of its own and no two of them are held together.

#include <atomic>
#include <memory>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "runs/launch/launch_records.hpp"

namespace ombrel::runs {

struct RunActivityTracker {
  explicit RunActivityTracker(std::int64_t created_at_seconds) : last_activity(created_at_seconds) {}

  std::atomic<std::int64_t> last_activity;
  mutable std::mutex label_mutex;
  std::string label = "process_start";

  // 0 means none.
  std::atomic<std::int64_t> last_weak_activity{0};
  mutable std::mutex weak_label_mutex;
  std::string weak_label;

  mutable std::mutex native_session_mutex;
  std::optional<std::string> native_session_id;
};

struct ActivitySnapshot {
  std::int64_t last_activity = 0;
  std::int64_t seconds_since_activity = 0;
  std::string label;
  std::optional<std::int64_t> last_weak_activity;
  std::optional<std::int64_t> seconds_since_weak_activity;
  std::string weak_label;
};

// Times only move forward: an older report changes neither time nor label;
// an equal time replaces the label.
void mark_run_activity(RunActivityTracker& tracker, std::int64_t at_seconds, std::string_view label);
void mark_weak_run_activity(RunActivityTracker& tracker, std::int64_t at_seconds, std::string_view label);

std::optional<std::string> current_native_session_id(const RunActivityTracker& tracker);

// Trimmed; a blank id changes nothing.
void set_native_session_id(RunActivityTracker& tracker, std::string_view id);

// Not one atomic picture: the times are read first, then each label.
// Elapsed seconds are 0 for a time in the future.
ActivitySnapshot activity_snapshot(const RunActivityTracker& tracker, std::int64_t now_seconds);

// The tracker as the child's readers see it.
class TrackerActivityMarks final : public RunActivityMarks {
 public:
  explicit TrackerActivityMarks(std::shared_ptr<RunActivityTracker> tracker) : tracker_(std::move(tracker)) {}
  void mark_run_activity(std::uint64_t at, std::string_view label) override;
  void mark_weak_run_activity(std::uint64_t at, std::string_view label) override;
  void set_native_session_id(std::string_view id) override;
  std::uint64_t last_activity_time() const override;

 private:
  std::shared_ptr<RunActivityTracker> tracker_;
};

}  // namespace ombrel::runs
