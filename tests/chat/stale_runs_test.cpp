// The details texts of runs settled without their driver.

#include "chat/recovery/stale_runs.hpp"

#include <gtest/gtest.h>

#include "sessions/session_fixture.hpp"

namespace ombrel::chat {
namespace {

records::ChatRun stale_run() {
  records::ChatRun run;
  run.run_id = "run-1";
  run.ombrel_session_id = "s1";
  run.user_message_id = "m1";
  run.agent_id = "work";
  run.profile = "work";
  run.native_session_id_requested = "native-req";
  run.status = records::ChatRunStatus::recovering_final;
  run.phase = "recovering_final";
  run.started_at = test::at_seconds(1'700'000'000);
  run.updated_at = test::at_seconds(1'700'000'300);
  run.updated_at.nanos = 250'000'000;
  run.launch_retry_attempts = 2;
  return run;
}

TEST(StaleRunDetails, NeverStartedGolden) {
  records::ChatRun run = stale_run();
  run.status = records::ChatRunStatus::queued;
  run.phase = "launch_retry_scheduled";
  EXPECT_EQ(never_started_run_details(run), R"J({
  "agent_id": "work",
  "error": "agent_was_never_started",
  "launch_attempted_at": null,
  "launch_retry_attempts": 2,
  "native_session_id_actual": null,
  "native_session_id_requested": "native-req",
  "ombrel_session_id": "s1",
  "phase_before_failure": "launch_retry_scheduled",
  "profile": "work",
  "run_id": "run-1",
  "started_at": "2023-11-14T22:13:20Z",
  "status_before_failure": "queued",
  "summary": "agent was never started (launch blocked)",
  "updated_at": "2023-11-14T22:18:20.250Z",
  "user_message_id": "m1"
})J");
}

TEST(StaleRunDetails, FailureGoldenWithTheReasonMadeSafe) {
  records::ChatRun run = stale_run();
  run.native_session_id_actual = "native-act";
  EXPECT_EQ(stale_run_failure_details(run, "No live SSE stream was found."), R"J({
  "agent_id": "work",
  "error": "chat_run_recovery_failed_visible",
  "native_session_id_actual": "native-act",
  "native_session_id_requested": "native-req",
  "ombrel_session_id": "s1",
  "phase_before_failure": "recovering_final",
  "profile": "work",
  "run_id": "run-1",
  "started_at": "2023-11-14T22:13:20Z",
  "status_before_failure": "recovering_final",
  "summary": "No live SSE stream was found.",
  "updated_at": "2023-11-14T22:18:20.250Z",
  "user_message_id": "m1"
})J");
  const std::string unsafe = stale_run_failure_details(
      run, "upstream said Authorization: Bearer sk-planted-secret-123\nsee data:image/png;base64,AAAA");
  EXPECT_EQ(unsafe.find("sk-planted-secret-123"), std::string::npos) << unsafe;
  EXPECT_EQ(unsafe.find("base64,AAAA"), std::string::npos) << unsafe;
}

}  // namespace
}  // namespace ombrel::chat
