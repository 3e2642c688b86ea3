#pragma once

// Deleting a chat session: a stored one from the store, a native one where
// the agent platform keeps it (through the platform's own SessionDB class run
// by its interpreter, or by removing its transcript file) and then from the
// store. The service never writes a platform database itself.

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/process/run.hpp"
#include "sessions/session_records.hpp"
#include "store/handle.hpp"

namespace ombrel::sessions {

// Run with "-c"; argv[1] the state.db, argv[2] the bare session id, argv[3]
// the sessions folder. Exit 0: deleted; 3: the platform had nothing to delete.
inline constexpr std::string_view kNativeSessionDeleteScript =
    "from pathlib import Path\n"
    "import sys\n"
    "from tovrin_state import SessionDB\n"
    "db = SessionDB(Path(sys.argv[1]))\n"
    "try:\n"
    "    sys.exit(0 if db.delete_session(sys.argv[2], sessions_dir=Path(sys.argv[3])) else 3)\n"
    "finally:\n"
    "    db.close()";

// After the deadline the script's group gets SIGTERM, then SIGKILL this much later.
inline constexpr std::chrono::seconds kNativeSessionDeleteGrace{2};

// Whether the profile's database has a sessions row with this id; opened
// read-only (flags 65) with a 5 s busy timeout. Any failure (no file, no
// sessions table or id column, locked past the timeout) is
// 503 "Tovrin session store unavailable". Blocking.
ApiResult<bool> native_session_row_exists(std::string_view db_path, std::string_view session_id);

// <home>/.tovrin/sessions for "default", else <home>/.tovrin/profiles/<profile>/sessions.
std::string native_sessions_dir(std::string_view home, std::string_view profile);

// The deletion script under `python` with PYTHONPATH exactly the install
// folder, the service's environment otherwise (its secrets withheld), in its
// own process group, no input and both outputs on the null device. Past
// `deadline` its group is stopped (kTimedOut); a child that cannot start is
// kSpawn.
boost::asio::awaitable<std::expected<core::process::ExitStatus, core::process::RunError>>
run_native_session_delete_script(std::string python, std::string db_path, std::string session_id,
                                 std::string sessions_dir, std::string install_dir,
                                 std::chrono::steady_clock::duration deadline);

// Under the write lock: removes every stored session that names the native
// session (its key is the reference; its tovrin_session_id and profile,
// "default" when absent, match; or its native_path is the removed transcript)
// with its messages, and the messages stored under the reference. Returns
// the removed sessions' ids.
std::vector<std::string> forget_native_session_records(store::AppStore& store, std::string_view reference, std::string_view profile,
                                   std::string_view session_id, const std::optional<std::string>& transcript_path);

// DELETE /api/sessions/:session_id behind the route: nothing on success (204).
// The turns of every chat it removes are stopped in the same commit.
// Once the platform's data is being changed, the rest (the store clean-up
// included) runs detached, so a client that goes away cannot leave the store
// listing a session the platform no longer has.
boost::asio::awaitable<ApiResult<void>> delete_chat_session(const SessionsContext& ctx, std::string session_id);

}  // namespace ombrel::sessions
