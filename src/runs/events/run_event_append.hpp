#pragma once

// Appending a run event to the store and to the run's durable log with the
// persistence its kind needs, and recording the agent platform session a run
// used.

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/clock.hpp"
#include "core/time/time.hpp"
#include "json/codec.hpp"
#include "records/work/runs.hpp"
#include "runs/events/run_events.hpp"
#include "store/service.hpp"

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::runs {

inline constexpr std::string_view kPersistReasonRunEvent = "chat_run_event";
inline constexpr std::string_view kPersistReasonRunTerminal = "chat_run_terminal";

// Where a run's events are recorded: the store they join and the broadcast
// every stored event is published on. The chat service is the one recorder
// of a running service.
class RunEventRecorder {
 public:
  virtual ~RunEventRecorder() = default;
  virtual const store::StoreServicePtr& store() const = 0;
  virtual RunEventBroadcast& run_events() = 0;
};

// Stores the event (bounding its payload) in the recorder's store,
// publishes it, writes it to the run's log and asks for a save: a terminal
// event waits for a full save, any other only nudges the persist worker.
// Failures are logged, never returned.
boost::asio::awaitable<void> append_run_event(RunEventRecorder& recorder, std::string run_id, std::string type,
                                              json::Value payload, const core::Clock& clock);

// The same for a payload already bounded (emit_run_event bounds before it
// streams); returns the stored event.
boost::asio::awaitable<records::ChatRunEvent> append_bounded_run_event(RunEventRecorder& recorder, std::string run_id,
                                                                       std::string type, json::Value payload,
                                                                       const core::Clock& clock);

// Writes `event` to its run's log on the blocking pool, FIFO per log file.
// `pending` holds the run's stored events above the log's count as seen
// after `event` was stored (it may be empty, then `event` alone is passed):
// whichever producer writes first also writes the others' events, so ids
// reach the log in order. An event already logged is not written again.
boost::asio::awaitable<void> append_durable_run_event(store::StoreServicePtr service, records::ChatRunEvent event,
                                                      std::vector<records::ChatRunEvent> pending = {});

// The stored "run_state" event when the run changed; none when it is
// unknown or already bound to `native_session_id`. Call under the write lock.
std::optional<records::ChatRunEvent> record_native_session_actual(store::AppStore& store, RunEventBroadcast& live,
                                                                  std::string_view run_id,
                                                                  std::string_view native_session_id,
                                                                  core::DateTime now);

}  // namespace ombrel::runs
