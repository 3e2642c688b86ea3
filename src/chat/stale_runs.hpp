#pragma once

// Pieces of settling runs whose driver is gone: the execution details of a
// run that never started and of a stale run that ends in a visible failure.

#include <string>
#include <string_view>

#include "records/runs.hpp"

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

}  // namespace ombrel::chat
