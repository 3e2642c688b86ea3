#pragma once

// chat/recovery: runs that failed or lost their driver (stale sweep, retry, provider recovery, failure texts).
// The stale-run sweep: runs left queued, running or recovering a final
// answer with no driver touching them for the staleness time are settled,
// either scheduled for a launch retry (the agent never started) or finished
// with the answer the agent's records hold or a visible failure.
//
// The agent's records are read with no store lock held: a pass selects the
// candidates under the read lock, reads their answers and model routes, then
// settles under the write lock only the runs that are still as selected (same
// status, phase and update time). A run changed meanwhile waits for the
// next pass.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/time/clock.hpp"
#include "records/work/runs.hpp"
#include "runs/events/run_events.hpp"
#include "store/service.hpp"
#include "tovrin/final_answer.hpp"
#include "tovrin/model_route.hpp"

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::chat {

class ChatState;

inline constexpr std::chrono::seconds kStaleRunAfter{300};
inline constexpr std::uint32_t kLaunchRetryLimit = 2;
inline constexpr std::string_view kPhaseLaunchRetryScheduled = "launch_retry_scheduled";
inline constexpr std::string_view kPhaseRecoveringFinal = "recovering_final";
inline constexpr std::string_view kPhaseRecoveredFinal = "recovered_final";
inline constexpr std::string_view kPhaseFailedVisible = "failed_visible";
inline constexpr std::string_view kPhaseFailedNeverStarted = "failed_visible_agent_never_started";
inline constexpr std::string_view kStaleNoAnswerReason =
    "No live SSE stream or recoverable native Tovrin final answer was found after the run became stale.";

enum class StaleRunKind {
  schedule_launch_retry,  // never started, retries left
  never_started,          // never started, retries spent
  started,
};

struct StaleRunCandidate {
  records::ChatRun seen;  // as selected; settled only while the stored run still matches it
  StaleRunKind kind = StaleRunKind::started;
  std::optional<std::string> provider_override;  // the chat session's, copied at selection
  std::optional<std::string> model_override;
  // Read with no store lock held (read_stale_run_evidence).
  std::optional<tovrin::NativeFinalAnswer> answer;
  std::vector<std::pair<std::optional<std::string>, tovrin::ModelRoute>> routes;  // by native session id
};

// Never started: no launch attempt recorded, no native session of its own,
// and not already a scheduled relaunch.
bool run_never_started(const records::ChatRun& run);

// Queued, running or recovering a final answer, not live, and updated at
// least `stale_after` ago in whole seconds. Call under the store lock.
std::vector<StaleRunCandidate> select_stale_chat_runs(const store::AppStore& store,
                                                      const runs::LiveRunRegistry& live_runs, const core::Clock& clock,
                                                      core::Clock::Duration stale_after = kStaleRunAfter);

// The native answer and the model routes a candidate's settling may need.
// Reads the agent's files and databases: blocking pool, no store lock. An
// oversized file is said on `diag`.
void read_stale_run_evidence(const tovrin::Layout& layout, StaleRunCandidate& candidate,
                             const core::DiagOutput& diag);

// Settles the candidates still as selected, in order; returns the runs it
// changed as they were after the change; their events are published on the
// chat service's broadcast, and a run live there by now is left alone. Call
// under the store's write lock; the caller saves when the list is not empty.
std::vector<records::ChatRun> sweep_stale_chat_runs(store::AppStore& store, ChatState& chat,
                                                    const std::vector<StaleRunCandidate>& candidates,
                                                    const core::Clock& clock);

// One sweep of the chat service's store: select, read, settle and save, with
// its lines. Returns the runs changed.
boost::asio::awaitable<std::vector<records::ChatRun>> run_stale_run_sweep(
    ChatState& chat, const core::Clock& clock, core::Clock::Duration stale_after = kStaleRunAfter);

}  // namespace ombrel::chat
