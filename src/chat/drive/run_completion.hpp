#pragma once

// The end of a streamed chat run: the answer (or the worded failure) becomes
// the session's assistant message, the run reaches its final state, the
// session and agent bookkeeping follow, everything in one hold of the write
// lock and one save; then the closing events go to the stream and the run's
// log. A run the user stopped, whose stop already wrote its answer, only
// gets its closing events.

#include <boost/asio/awaitable.hpp>

#include "chat/texts/failure_report.hpp"
#include "chat/routes/messages_stream.hpp"
#include "chat/recovery/provider_recovery.hpp"
#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "runs/launch/launch_records.hpp"

namespace ombrel::chat {

inline constexpr std::string_view kCompletedSaveFailed = "Failed to persist completed chat session";

struct RunCompletionDeps {
  // Required.
  core::Clock* clock = nullptr;
  FailureTextReads failure_reads = provider_failure_reads();
  // Only its checkpoint reader is used here; required.
  ProviderRecoveryReads reads;
};

// Closing events: "detail" (execution details only), "tool_call" per call,
// "content", "chat_run", "complete", "done"; after a failed save "error"
// and "done" instead of "chat_run" and "complete".
boost::asio::awaitable<void> complete_run_success(const RunDriverStart& run, runs::ChatLaunchOutcome outcome,
                                                  const RunCompletionDeps& deps);

// Closing events: "chat_run", "error", "complete", "done"; for a stop
// already finalised, "chat_run" and "done" only.
boost::asio::awaitable<void> complete_run_failure(const RunDriverStart& run, core::Error error,
                                                  const RunCompletionDeps& deps);

// A run whose launch stayed blocked (it waited for its turn past the limit)
// ends as the sweep ends a run the agent never started for. Closing events:
// "chat_run", "complete", "done".
boost::asio::awaitable<void> complete_run_never_started(const RunDriverStart& run, const RunCompletionDeps& deps);

}  // namespace ombrel::chat
