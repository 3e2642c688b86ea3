// The run activity tracker, the route identifier rule and the cancel
// registry.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "runs/cancel_registry.hpp"
#include "runs/events/run_activity.hpp"

namespace {

namespace runs = ombrel::runs;

TEST(RunActivity, TimesOnlyMoveForward) {
  runs::RunActivityTracker t(100);
  runs::mark_run_activity(t, 99, "older");
  auto snap = runs::activity_snapshot(t, 130);
  EXPECT_EQ(snap.last_activity, 100);
  EXPECT_EQ(snap.label, "process_start");
  EXPECT_EQ(snap.seconds_since_activity, 30);
  EXPECT_FALSE(snap.last_weak_activity);

  runs::mark_run_activity(t, 100, "same_second");
  EXPECT_EQ(runs::activity_snapshot(t, 100).label, "same_second");

  runs::mark_weak_run_activity(t, 120, "sleep_loop");
  runs::mark_weak_run_activity(t, 110, "process_cpu");
  snap = runs::activity_snapshot(t, 90);
  EXPECT_EQ(snap.seconds_since_activity, 0) << "a clock behind the record reads as no time passed";
  EXPECT_EQ(snap.last_weak_activity, 120);
  EXPECT_EQ(snap.seconds_since_weak_activity, 0);
  EXPECT_EQ(snap.weak_label, "sleep_loop");
  EXPECT_EQ(runs::current_native_session_id(t), std::nullopt);
}

TEST(RunActivity, ReadersMarkThroughTheTracker) {
  auto tracker = std::make_shared<runs::RunActivityTracker>(100);
  runs::TrackerActivityMarks marks(tracker);
  marks.mark_run_activity(150, "stdout");
  marks.mark_run_activity(120, "stale");
  marks.mark_weak_run_activity(160, "sleep_loop");
  marks.set_native_session_id("  20250101_120000_abcdef\n");
  marks.set_native_session_id("   ");
  EXPECT_EQ(marks.last_activity_time(), 150u);
  const auto snap = runs::activity_snapshot(*tracker, 170);
  EXPECT_EQ(snap.label, "stdout");
  EXPECT_EQ(snap.weak_label, "sleep_loop");
  EXPECT_EQ(runs::current_native_session_id(*tracker), "20250101_120000_abcdef");
}

TEST(RunCancel, UnregisterRemovesOnlyItsOwnFlag) {
  const std::string session = "cancel-session";
  runs::RunCancelRegistry registry;
  auto first = registry.register_flag(session);
  auto second = registry.register_flag(session);
  EXPECT_NE(first, second);
  registry.remove_own(session, first);
  EXPECT_EQ(registry.find(session), second) << "a later run's flag stays";
  registry.remove_own(session, second);
  EXPECT_EQ(registry.find(session), nullptr);
  EXPECT_FALSE(registry.remove_own(session, second));  // gone already: no effect
}

}  // namespace
