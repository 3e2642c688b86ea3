#pragma once

// Pieces of settling runs whose driver is gone: the execution details of a
// run that never started and of a stale run that ends in a visible failure.

#include <optional>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "records/work/chat.hpp"
#include "records/work/runs.hpp"
#include "runs/events/run_events.hpp"
#include "tovrin/model_route.hpp"

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::chat {

inline constexpr std::string_view kNeverStartedError = "agent_was_never_started";
inline constexpr std::string_view kNeverStartedSummary = "agent was never started (launch blocked)";
inline constexpr std::string_view kStaleRunFailureError = "chat_run_recovery_failed_visible";

// The details of a run the agent never started for, as the run stood before
// it was finished: a JSON object, keys sorted, two-space indented.
std::string never_started_run_details(const records::ChatRun& run);

// The details of a stale run that ends in a visible failure; the reason is
// shown in its display-safe form.
std::string stale_run_failure_details(const records::ChatRun& run, std::string_view reason);

// Finishes a run the agent was never started for, its launch blocked: the
// visible message naming the launch attempts (the run's retries plus one),
// failed_visible with phase "failed_visible_agent_never_started" and the
// category "agent_was_never_started". `message` gets the reply as stored.
// None when the run is no longer stored. Call under the store's write lock.
std::optional<records::ChatRun> finish_never_started_run(store::AppStore& store, runs::RunEventBroadcast& live,
                                                         const std::string& run_id, const tovrin::ModelRoute& route,
                                                         const core::Clock& clock, records::Message& message,
                                                         const core::DiagOutput& diag);

}  // namespace ombrel::chat
