#pragma once

// What a run's provider recovery looks at before it retries a failed turn
// on the same native session: whether the model route chosen for the chat
// session was rejected, and whether the native session already holds a
// final answer that makes the retry needless; and the claim of a run whose
// retry is due.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "chat/final_answer.hpp"
#include "chat/launch_records.hpp"
#include "core/clock.hpp"
#include "records/runs.hpp"
#include "store/service.hpp"

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::chat {

// The 502 of a run whose chat session pins a provider and a model, when the
// run's stored events show that route did not answer. `answer_text` is the
// reply or the output the caller has for the run. Call under the store lock.
std::optional<ChatLaunchError> route_failure_for_run(const store::AppStore& store, const records::ChatRun& run,
                                                     std::string_view answer_text);

// The newest assistant answer the agent's records hold for the run since it
// started: the given native session first, then the one the run asked for.
// An agent id that names no profile folder finds nothing. Reads files and
// SQLite: async callers use the blocking pool.
std::optional<NativeFinalAnswer> native_final_answer_for_run(std::string_view agent_id, const records::ChatRun& run,
                                                             std::string_view native_session_id);

inline constexpr std::string_view kPhaseProviderRetryScheduled = "provider_retry_scheduled";
inline constexpr std::string_view kPhaseProviderRetrying = "provider_retrying";

// Claims a run recovering from a provider failure for its retry: phase
// "provider_retrying", no due time, a "run_state" event, the store saved.
// A run already retrying may be claimed again, since an earlier attempt may
// have been cut short. None for an unknown run or one in another status or
// phase. A failed save is reported and the claim stands in memory. Takes
// the write lock itself, for the whole claim and save.
boost::asio::awaitable<std::optional<records::ChatRun>> mark_provider_retrying(
    store::StoreServicePtr service, std::string run_id, const core::Clock& clock = core::real_clock());

}  // namespace ombrel::chat
