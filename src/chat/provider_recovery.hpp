#pragma once

// What a run's provider recovery looks at before it retries a failed turn
// on the same native session: whether the model route chosen for the chat
// session was rejected, and whether the native session already holds a
// final answer that makes the retry needless.

#include <optional>
#include <string_view>

#include "chat/final_answer.hpp"
#include "chat/launch_records.hpp"
#include "records/runs.hpp"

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

}  // namespace ombrel::chat
