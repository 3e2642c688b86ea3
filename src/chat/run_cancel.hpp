#pragma once

// The process-wide cancel registry: chat session id to the cancel flag of
// the run launched last in that session. The stop command sets the flag;
// the run's supervision polls it.

#include <atomic>
#include <memory>
#include <string_view>

namespace ombrel::chat {

using RunCancelFlag = std::shared_ptr<std::atomic<bool>>;

// A new flag (false), replacing the one an earlier run of the session left.
RunCancelFlag register_run_cancel(std::string_view session_id);

// Removes the session's entry while it still holds `flag` (compared by
// identity): a later run of the session that registered meanwhile keeps
// its own.
void unregister_run_cancel(std::string_view session_id, const RunCancelFlag& flag);

// The flag registered for the session, if any.
RunCancelFlag find_run_cancel(std::string_view session_id);

}  // namespace ombrel::chat
