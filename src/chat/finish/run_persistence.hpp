#pragma once

// The chat road's store-side operations: changing a run's state, the
// agent's count, a turn's assistant message and its execution trail. A
// message joins its session through sessions/listing/session_tables.hpp.

#include <optional>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"
#include "core/time/time.hpp"
#include "json/codec.hpp"
#include "records/work/chat.hpp"
#include "records/work/runs.hpp"
#include "runs/events/run_events.hpp"
#include "tovrin/model_route.hpp"

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::chat {

// Sets status and phase (and, for a terminal status, the completion time),
// stores the non-blank texts given (the failure text as a short redacted
// summary) and stores a "run_state" event, published on `live`. None when
// the run is unknown. Call under the store's write lock.
std::optional<records::ChatRun> update_run_state(store::AppStore& store, runs::RunEventBroadcast& live,
                                                 std::string_view run_id, records::ChatRunStatus status,
                                                 std::string phase, const std::optional<std::string>& native_session_id,
                                                 const std::optional<std::string>& failure_text,
                                                 const std::optional<std::string>& final_message_id,
                                                 core::DateTime now);

// The agent's message count grows by `count` (held at its maximum rather
// than wrapping); an agent missing from the table is left alone.
void count_agent_messages(store::AppStore& store, std::string_view agent_id, std::uint64_t count);

// A new assistant message of `session_id`, answered by `route`, stamped now;
// its content is the caller's.
records::Message new_assistant_message(std::string session_id, const tovrin::ModelRoute& route, const core::Clock& clock);

// The message's execution trail becomes the run's stored events (without
// the answer and bookkeeping events); absent when none is left.
void attach_execution_events(const store::AppStore& store, std::string_view run_id, records::Message& message);

}  // namespace ombrel::chat
