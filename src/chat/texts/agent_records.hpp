#pragma once

// What a chat launch makes of the agent's own records for its profile while
// the child runs: the state-database tailer that turns the run's new message
// rows into activity events, the session-file liveness note, and the banner
// predicate the launch uses when it picks its answer. The records are read
// through tovrin/state/state_db_tail.hpp; every failure counts as nothing found.
// Every call blocks on SQLite or the file system; callers on the runtime run
// them on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/codec.hpp"
#include "runs/launch/launch_records.hpp"
#include "tovrin/state/session_refs.hpp"
#include "tovrin/state/state_db_tail.hpp"

namespace ombrel::chat {

// One run's position in the agent's message rows.
struct StateDbCursor {
  std::string session_id;
  std::optional<tovrin::ObservedRoute> observed_route;
  std::int64_t last_message_id = 0;
};

std::optional<StateDbCursor> new_state_db_cursor(std::optional<std::int64_t> launch_mark, std::string session_id);

// The run's route when first read or changed, then the events of up to 64
// new rows in id order. A locked database answers at once with nothing.
std::vector<json::Value> tail_state_db_activity(StateDbCursor& cursor, const std::filesystem::path& profile_home);

// Marks "session_file_mtime" activity when the session's file was written at
// or after `since`; true when that write is at least as new as the run's last
// activity.
bool note_session_file_activity(runs::RunActivityMarks& activity, const std::optional<std::string>& session_id,
                                const std::filesystem::path& profile_home, std::uint64_t since);

bool is_cli_banner_text(std::string_view text);

}  // namespace ombrel::chat
