#pragma once

// One conversation can be in the store twice: the chat session the operator
// uses, and an imported copy of the native session it runs in
// ("native:<profile>:<id>"). Binding the chat session to its native session
// folds such a copy into it.

#include <functional>
#include <string>

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::sessions {

// Brings a session's message count and last-message fields in line with its
// newest stored message (the run bookkeeping's summary refresh).
using SessionSummaryRefresh = std::function<void(store::AppStore&, const std::string& session_id)>;

// Binds the chat session `session_id` (a UUID-named, non-automation session
// of source "ombrel") to `native_session_id` and merges a repairable imported
// copy into it unless a run of either is unfinished: the copy's messages
// (the chat session's copy wins on equal ids), times and flags move over,
// its runs are re-pointed and it leaves the store; `refresh_summary` then
// runs for the chat session. False, with nothing changed, when the session
// cannot be canonical. Call under the store's write lock; the caller saves.
bool reconcile_session_identity(store::AppStore& store, const std::string& session_id,
                                const std::string& native_session_id, const SessionSummaryRefresh& refresh_summary);

}  // namespace ombrel::sessions
