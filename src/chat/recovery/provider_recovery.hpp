#pragma once

// What a run's provider recovery looks at before it retries a failed turn
// on the same native session: whether the model route chosen for the chat
// session was rejected, and whether the native session already holds a
// final answer that makes the retry needless; and the claim of a run whose
// retry is due.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/texts/child_texts.hpp"
#include "chat/texts/failure_text.hpp"
#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "records/work/runs.hpp"
#include "runs/launch/launch_records.hpp"
#include "runs/launch/launch_request.hpp"
#include "runs/events/run_stream.hpp"
#include "store/service.hpp"
#include "tovrin/final_answer.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::chat {

class ChatState;

// The 502 of a run whose chat session pins a provider and a model, when the
// run's stored events show that route did not answer. `answer_text` is the
// reply or the output the caller has for the run. Call under the store lock.
std::optional<runs::ChatLaunchError> route_failure_for_run(const store::AppStore& store, const records::ChatRun& run,
                                                           std::string_view answer_text);

// The newest assistant answer the agent's records hold for the run since it
// started: the given native session first, then the one the run asked for.
// An agent id that names no profile folder finds nothing. Reads files and
// SQLite: async callers use the blocking pool. An oversized session file is
// said on `diag`.
std::optional<tovrin::NativeFinalAnswer> native_final_answer_for_run(const tovrin::Layout& layout,
                                                             std::string_view agent_id, const records::ChatRun& run,
                                                             std::string_view native_session_id,
                                                             const core::DiagOutput& diag);

inline constexpr std::string_view kPhaseProviderRetryScheduled = "provider_retry_scheduled";
inline constexpr std::string_view kPhaseProviderRetrying = "provider_retrying";

// Claims a run recovering from a provider failure for its retry: phase
// "provider_retrying", no due time, a "run_state" event, the store saved.
// A run already retrying may be claimed again, since an earlier attempt may
// have been cut short. None for an unknown run or one in another status or
// phase. A failed save is reported to `diag` and the claim stands in memory.
// Takes the write lock itself, for the whole claim and save.
boost::asio::awaitable<std::optional<records::ChatRun>> mark_provider_retrying(runs::RunEventRecorder& recorder,
                                                                               std::string run_id,
                                                                               const core::Clock& clock,
                                                                               const core::DiagOutput& diag);

inline constexpr std::string_view kProviderContinuationPrompt =
    "Continue the interrupted native Tovrin turn from the current session state. Return only the pending assistant "
    "response; do not repeat the original Ombrel user request.";
inline constexpr std::chrono::milliseconds kProviderRecoveryBaseDelay{1500};

// The wait before retry `attempt` (counted from 1): the base doubled per
// earlier attempt, at most 16 times the base.
core::Clock::Duration provider_recovery_delay(std::uint32_t attempt,
                                              core::Clock::Duration base = kProviderRecoveryBaseDelay);

// The base delay of the running service: the configuration's duration scale
// (OMBREL_TEST_DURATION_SCALE) shortens it.
core::Clock::Duration service_provider_recovery_base_delay(double duration_scale);

// The classification as the recovery's events quote it:
// `NotProviderTransient`, `RetryableTransient { kind: "..." }` or
// `NonRetryable { reason: "..." }`.
std::string provider_failure_debug_text(const ProviderFailureClass& found);

// The agent's records recovery reads after a failed launch; tests script them.
struct ProviderRecoveryReads {
  std::function<AgentRunCheckpoint(std::string_view agent_id, std::string_view session_id,
                                   const std::optional<std::string>& native_session_id, std::string_view failure_text)>
      checkpoint;
  std::function<std::optional<tovrin::NativeFinalAnswer>(std::string_view agent_id, const records::ChatRun& run,
                                                 std::string_view native_session_id)>
      native_final_answer;
  // The known skills a text names as "/name" (mention_skills_in_text).
  std::function<std::vector<std::string>(std::string_view text)> mentioned_skills;
};

// collect_run_checkpoint, native_final_answer_for_run and the skills
// catalogue under `layout`; their lines go to `diag`, which outlives them.
ProviderRecoveryReads provider_recovery_reads(std::shared_ptr<const tovrin::Layout> layout,
                                              const core::DiagOutput& diag);

struct ProviderRecoveryOptions {
  runs::ChatLauncher launch;
  // What the back-off waits and the events' stamps are on; required.
  core::Clock* clock = nullptr;
  core::Clock::Duration base_delay = kProviderRecoveryBaseDelay;
  // Required (the service's: provider_recovery_reads).
  ProviderRecoveryReads reads;
  // Where the skills passed to every launch are looked for; the request's
  // text when none. Ignored when the request names skills itself.
  std::optional<std::string> skills_text;
  // Where the checkpoint and answer reads run and the recovery's lines go;
  // required.
  core::BlockingPool* pool = nullptr;
  const core::DiagOutput* diag = nullptr;
};

// Runs one chat turn and, after a provider failure that outlasted the
// agent's own retries, resumes the same native session with the
// continuation prompt after a growing delay, until the run's attempts are
// used up. Before each retry it checks that the run has no answer already
// (stored, or written by the agent platform) and that retrying is safe;
// every decision is a "detail" event of the run. Returns the last launch's
// outcome, else its error unchanged (a route failure of the run replaces
// it). `run` is used when the store no longer holds the run; the run is
// read and updated where the sink records its events (nowhere without a
// chat service). No store lock is held during a launch, the wait or a send.
boost::asio::awaitable<runs::ChatLaunchResult> schedule_provider_recovery(runs::ChatLaunchRequest request,
                                                                          records::ChatRun run, runs::RunEventSink sink,
                                                                          ProviderRecoveryOptions options);

}  // namespace ombrel::chat
