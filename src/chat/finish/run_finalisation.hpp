#pragma once

// The finishing steps of a chat run: what is known about a failed run (its
// checkpoint), the reasoning notice of a run that showed none, the route its
// answer is stamped with, the Needs Attention task of a failure that needs a
// human, and the chat session's binding to the native session it ran in.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "chat/texts/child_texts.hpp"
#include "chat/texts/failure_report.hpp"
#include "core/time/clock.hpp"
#include "runs/events/run_events.hpp"
#include "store/handle.hpp"
#include "tovrin/model_route.hpp"

namespace ombrel::core {
class BlockingPool;
}

namespace ombrel::chat {

inline constexpr std::string_view kRecoveryTaskSource = "ombrel-agent-recovery";
inline constexpr std::string_view kReviewReminder =
    "Review the preserved Execution Details and verify whether any side effects completed before resuming or "
    "marking done.";

// The first positive number after "context" in the failure text ("128k",
// "1.5m"), as tokens.
std::optional<std::uint64_t> context_tokens_in_text(std::string_view failure_text);

// The checkpoint of a failed turn: the native session the child named (else
// `native_session_id`), route and status lines of the failure text, the
// context size, and the tools the native session's database records (else
// those its output shows). Reads the agent's files and database (read-only,
// through the checked profile folder): callers on the runtime use the
// blocking pool, and hold no store lock.
AgentRunCheckpoint collect_run_checkpoint(const tovrin::Layout& layout, std::string_view agent_id,
                                          std::string_view session_id,
                                          const std::optional<std::string>& native_session_id,
                                          std::string_view failure_text);

// Stores one "reasoning_unavailable" detail for a run whose stored events hold
// no reasoning event. Under the store's write lock; the caller saves.
void ensure_reasoning_notice(store::AppStore& store, runs::RunEventBroadcast& live, std::string_view run_id,
                             const core::Clock& clock);

// The model route an answer is stamped with. The session's overrides are
// copied under the read lock; the platform's database is read after it is
// released, on the blocking pool, so a locked state.db never holds the store.
// An oversized config.yaml is said on `diag`.
boost::asio::awaitable<tovrin::ModelRoute> resolve_run_session_route(core::BlockingPool& pool,
                                                                     const core::DiagOutput& diag,
                                                                     std::shared_ptr<const tovrin::Layout> layout,
                                                                     store::StoreHandle store, std::string session_id,
                                                                     std::string agent_id,
                                                                     std::optional<std::string> native_session_id);

// Creates, or refreshes, the session's Needs Attention task and returns its
// id. Under the store's write lock; the caller saves.
std::string open_recovery_task(store::AppStore& store, const FailureReport& report,
                               const AgentRunCheckpoint& checkpoint, const core::Clock& clock);

// Binds the chat session to the native session its turn ran in, folding an
// imported copy of that native session into a canonical chat session. Under
// the store's write lock; the caller saves.
void record_native_binding(store::AppStore& store, std::string_view session_id, std::string_view native_session_id);

}  // namespace ombrel::chat
