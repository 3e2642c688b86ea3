#pragma once

// The chat road's store-side operations: appending a run event to the store
// and the run's durable log with the persistence its kind needs, changing a
// run's state, recording the agent platform session a run used, a chat
// session's summary, and the diagnostics of every wait for the store lock.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/run_events.hpp"
#include "core/clock.hpp"
#include "core/time.hpp"
#include "json/codec.hpp"
#include "records/chat.hpp"
#include "records/runs.hpp"
#include "store/service.hpp"
#include "tovrin/model_route.hpp"

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::chat {

class ChatService;

inline constexpr std::string_view kPersistReasonRunEvent = "chat_run_event";
inline constexpr std::string_view kPersistReasonRunTerminal = "chat_run_terminal";
inline constexpr std::int64_t kSlowStoreLockWaitMs = 250;
inline constexpr std::int64_t kBoundedStoreWaitMs = 2000;

// Stores the event (bounding its payload) in the chat service's store,
// publishes it, writes it to the run's log and asks for a save: a terminal
// event waits for a full save, any other only nudges the persist worker.
// Failures are logged, never returned.
boost::asio::awaitable<void> append_run_event(ChatService& chat, std::string run_id, std::string type,
                                              json::Value payload, const core::Clock& clock = core::real_clock());

// The same for a payload already bounded (emit_run_event bounds before it
// streams); returns the stored event.
boost::asio::awaitable<records::ChatRunEvent> append_bounded_run_event(ChatService& chat, std::string run_id,
                                                                       std::string type, json::Value payload,
                                                                       const core::Clock& clock = core::real_clock());

// Writes `event` to its run's log on the blocking pool, FIFO per log file.
// `pending` holds the run's stored events above the log's count as seen
// after `event` was stored (it may be empty, then `event` alone is passed):
// whichever producer writes first also writes the others' events, so ids
// reach the log in order. An event already logged is not written again.
boost::asio::awaitable<void> append_durable_run_event(store::StoreServicePtr service, records::ChatRunEvent event,
                                                      std::vector<records::ChatRunEvent> pending = {});

// Sets status and phase (and, for a terminal status, the completion time),
// stores the non-blank texts given (the failure text as a short redacted
// summary) and stores a "run_state" event, published on `live`. None when
// the run is unknown. Call under the store's write lock.
std::optional<records::ChatRun> update_run_state(store::AppStore& store, RunEventBroadcast& live, std::string_view run_id,
                                                 records::ChatRunStatus status, std::string phase,
                                                 const std::optional<std::string>& native_session_id,
                                                 const std::optional<std::string>& failure_text,
                                                 const std::optional<std::string>& final_message_id,
                                                 core::DateTime now);

// The stored "run_state" event when the run changed; none when it is
// unknown or already bound to `native_session_id`. Call under the write lock.
std::optional<records::ChatRunEvent> record_native_session_actual(store::AppStore& store, RunEventBroadcast& live,
                                                                  std::string_view run_id,
                                                                  std::string_view native_session_id,
                                                                  core::DateTime now);

// Recomputes the session's message count and last-message fields; true
// when one changed. Call under the write lock.
bool refresh_session_summary(store::AppStore& store, std::string_view session_id);

// After `message` was added: the session's updated_at follows it, then its
// summary. Call under the write lock.
void touch_session_for_message(store::AppStore& store, const records::Message& message);

// The one way a message joins its session's list: appended, then the
// session follows it (touch_session_for_message). Call under the write lock.
void add_session_message(store::AppStore& store, const records::Message& message);

// The agent's message count grows by `count` (held at its maximum rather
// than wrapping); an agent missing from the table is left alone.
void count_agent_messages(store::AppStore& store, std::string_view agent_id, std::uint64_t count);

// A new assistant message of `session_id`, answered by `route`, stamped now;
// its content is the caller's.
records::Message new_assistant_message(std::string session_id, const tovrin::ModelRoute& route, const core::Clock& clock);

// A "message" activity of `agent_id`, its text redacted like every record's.
void record_message_activity(store::AppStore& store, std::string agent_id, std::string text, core::DateTime at);

// The message's execution trail becomes the run's stored events (without
// the answer and bookkeeping events); absent when none is left.
void attach_execution_events(const store::AppStore& store, std::string_view run_id, records::Message& message);

// Every wait for the store lock: the wait line, and the slow line from 250 ms.
void log_store_lock_wait(std::string_view step, std::optional<std::string_view> run_id, core::Clock::MonoTime began,
                         const core::Clock& clock = core::real_clock());
std::vector<std::string> store_lock_wait_lines(std::string_view step, std::optional<std::string_view> run_id,
                                               std::int64_t waited_ms);

// A bounded wait that gave up after 2 s.
void log_store_lock_wait_bounded(std::string_view step, std::optional<std::string_view> run_id,
                                 core::Clock::MonoTime began, const core::Clock& clock = core::real_clock());

}  // namespace ombrel::chat
