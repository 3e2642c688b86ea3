#pragma once

// chat/finish: an admitted run driven to its stored end (driver, completion, finalisation, persistence, stop).
// The driver of an admitted chat run: it opens the run's stream, writes the
// launch state within a bounded wait, runs the turn through provider
// recovery, answers steering that arrived meanwhile in up to three
// follow-up turns, and ends in the run completion. It never stops because
// the client left: a send to a stream nobody reads is dropped and the run
// comes out the same.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string_view>

#include "chat/chat_config.hpp"
#include "chat/texts/failure_report.hpp"
#include "chat/routes/messages_stream.hpp"
#include "chat/recovery/provider_recovery.hpp"
#include "chat/recovery/stale_sweep.hpp"
#include "chat/finish/turn_queue.hpp"
#include "core/time/clock.hpp"
#include "runs/launch/launch_records.hpp"
#include "runs/launch/launch_request.hpp"

namespace ombrel::chat {

inline constexpr std::string_view kPersistReasonRunLaunch = "chat_run_launch";
inline constexpr std::string_view kEmptyTurnContent = "Tovrin completed without returning assistant content.";
inline constexpr int kMaxSteeringPasses = 3;
inline constexpr std::chrono::seconds kLaunchStateWait{2};
static_assert(kTurnWaitLimit == kStaleRunAfter * (kLaunchRetryLimit + 1));

struct RunDriverDeps {
  // Every turn of the run, the first one (through provider recovery) and
  // each steering follow-up, goes through it.
  runs::ChatLauncher launch;
  // None: the chat service's clock.
  core::Clock* clock = nullptr;
  // The write-lock wait for the launch state runs on a steady timer.
  std::chrono::steady_clock::duration launch_lock_limit = kLaunchStateWait;
  core::Clock::Duration launch_persist_limit = kLaunchStateWait;
  core::Clock::Duration provider_retry_base_delay = kProviderRecoveryBaseDelay;
  core::Clock::Duration turn_wait_limit = kTurnWaitLimit;
  // Required (the service's: provider_recovery_reads).
  ProviderRecoveryReads reads;
  FailureTextReads failure_reads = provider_failure_reads();
};

// The driver as the running service uses it: the agent's records read under
// the configuration's layout (their lines on `diag`, which outlives the
// driver), the back-off and the wait for a turn scaled by its duration scale.
RunDriverDeps service_run_driver_deps(runs::ChatLauncher launch, const ChatConfig& config,
                                      const core::DiagOutput& diag);

// A follow-up's answer folded into the run's: its non-blank content wins,
// its reasoning, tool calls and execution details are added after the
// earlier ones; its native session is not taken.
runs::ChatLaunchOutcome merge_steering_outcome(runs::ChatLaunchOutcome current,
                                               const runs::ChatLaunchOutcome& follow_up);

// The run goes to running with phase "launching" (its first launch time
// stamped, the native session it resumes as requested) and a save is asked for, waited for within the limit; a store
// busy past its limit skips the write. Returns the run as the stream shows
// it next: the admitted run when nothing was written.
boost::asio::awaitable<records::ChatRun> write_launch_state(const RunDriverStart& start, const RunDriverDeps& deps);

boost::asio::awaitable<void> send_message_stream(RunDriverStart start, RunDriverDeps deps);

RunDriver make_run_driver(RunDriverDeps deps);

}  // namespace ombrel::chat
