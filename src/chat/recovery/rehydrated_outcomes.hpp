#pragma once

// The end of a run that was relaunched or resumed without a client: with
// nobody's stream and driver left to store it, these store the answer (or
// the visible failure) as the run's assistant message, finish the run and
// record its closing events. A run that ended meanwhile, or already has a
// reply, is left as it is.

#include <boost/asio/awaitable.hpp>

#include <string_view>

#include "core/time/clock.hpp"
#include "records/work/runs.hpp"
#include "runs/launch/launch_records.hpp"
#include "store/service.hpp"

namespace ombrel::chat {

class ChatState;

inline constexpr std::string_view kPhaseFailedAfterRestartRecovery = "failed_visible_after_restart_recovery";
inline constexpr std::string_view kPhaseCompletedAfterRestartRecovery = "completed_after_restart_recovery";
inline constexpr std::string_view kEmptyCompletionText = "Tovrin completed without returning assistant content.";

// Only the run's ids, session, agent and native sessions are read from
// `run`; its status is checked on the stored run. Reads the agent's records
// with no store lock held, then finishes under one hold of the write lock
// and saves there; a failed save is reported on stderr. The run's events are
// stored in the chat service's store and published on its broadcast.
boost::asio::awaitable<void> persist_rehydrated_failure(ChatState& chat, records::ChatRun run,
                                                        runs::ChatLaunchError error,
                                                        const core::Clock& clock);

boost::asio::awaitable<void> persist_rehydrated_completion(ChatState& chat, records::ChatRun run,
                                                           runs::ChatLaunchOutcome answer,
                                                           const core::Clock& clock);

}  // namespace ombrel::chat
