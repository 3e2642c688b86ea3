#pragma once

// A run's finish as the store records it: the run's final status with its
// phase and failure fields, the reasoning notice and error events that go
// with them, the assistant message joining the chat session, the agent's
// count, the activity and the chat session's native binding. Every road that
// ends a run (the driver's two completions, the stale sweep, the outcomes of
// relaunched and resumed runs) writes its finish here, in one mutation of a
// commit; what differs between them is said by the RunFinish it passes.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "json/codec.hpp"
#include "records/work/chat.hpp"
#include "records/work/runs.hpp"
#include "runs/events/run_events.hpp"

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::chat {

// Who finishes the run, which decides how its reply joins the session.
enum class FinishedBy {
  // The run's driver: the reply is always appended, and the agent counts
  // the turn's user message (stored uncounted at admission) with it.
  driver,
  // A finish without the driver (sweep, relaunch, resumption): the reply is
  // stored only if the session does not hold its id yet, and counted alone.
  recovery,
};

struct RunFinish {
  std::string run_id;
  std::string agent_id;
  FinishedBy by = FinishedBy::driver;
  records::ChatRunStatus status = records::ChatRunStatus::completed;
  std::string phase;
  // Becomes the run's actual native session when not blank.
  std::optional<std::string> native_session_id;
  // The failure the run ends with; its short redacted summary goes on the run.
  std::optional<std::string> failure_text;
  // Set after the "run_state" event, which therefore does not carry it.
  std::optional<std::string> failure_category;
  // The payload of an "error" event. The driver stores it after the
  // reasoning notice; a recovery stores it first.
  std::optional<json::Value> error_event;
  bool error_before_notice = false;
  // The native session the chat session is bound to, once the message is
  // in; or, with `bind_before_state`, before anything else, while the run is
  // still unfinished (so a native mirror of the session is not folded in).
  std::optional<std::string> native_binding;
  bool bind_before_state = false;
  // The text of a "message" activity of the agent, when the finish has one.
  std::optional<std::string> activity;
};

// The finish of `run` without its driver, with the status and phase it ends in.
RunFinish recovery_finish(const records::ChatRun& run, records::ChatRunStatus status, std::string_view phase);

// The stored run when it has already ended (completed, failed visibly or
// stopped): that end stands. A second finish, say a driver back from a long
// wait after the stale sweep settled its run, would flip the status and add
// a second reply; it is refused, with one diagnostic line to `diag`. Under
// the store's lock.
std::optional<records::ChatRun> refuse_finished_run(const store::AppStore& store, const RunFinish& finish,
                                                    const core::DiagOutput& diag);

// Records `finish` with `message` as the run's reply: the events are stored
// and published on `live`, the message gets the run's execution trail. The
// reply is written even when the run is no longer stored (then none is
// returned); otherwise the run as it was left. A run that has already ended
// is refused (refuse_finished_run): nothing is written and none is
// returned. Call from a commit's mutation, under the store's write lock.
std::optional<records::ChatRun> finish_run(store::AppStore& store, runs::RunEventBroadcast& live,
                                           const RunFinish& finish, records::Message& message, const core::Clock& clock,
                                           const core::DiagOutput& diag);

}  // namespace ombrel::chat
