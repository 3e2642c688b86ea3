#pragma once

// What a chat launch reads of the agent's own records for its profile while
// the child runs: the launch mark taken before the spawn, the state-database
// tailer that turns the run's new message rows into activity events, the
// session-file liveness note, and the predicates on session ids and texts the
// launch uses when it picks its answer. Only reads: every failure of the
// agent's records counts as nothing found. Every call blocks on SQLite or the
// file system; callers on the runtime run them on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "chat/launch_records.hpp"
#include "chat/session_refs.hpp"
#include "json/codec.hpp"

namespace ombrel::chat {

inline constexpr std::string_view kUnprocessedRequestPlaceholder =
    "Your request was not processed. Send it again if you still want me to carry it out.";
inline constexpr std::string_view kSilentAnswer = "[SILENT]";
inline constexpr std::int64_t kStateDbTailRows = 64;

inline constexpr std::string_view kLaunchMarkSql = "SELECT COALESCE(MAX(id), 0) FROM messages";
inline constexpr std::string_view kRouteSql = "SELECT model, billing_provider FROM sessions WHERE id = ?1";
inline constexpr std::string_view kNewRowsSql =
    "SELECT id, role, content, tool_calls, tool_name, reasoning, reasoning_content\n"
    "             FROM messages\n"
    "             WHERE session_id = ?1 AND id > ?2\n"
    "             ORDER BY id ASC LIMIT ?3";

// The highest message id of the profile's state.db (0 when empty); none when
// it cannot be read.
std::optional<std::int64_t> read_state_db_launch_mark(const std::filesystem::path& profile_home);

struct ObservedRoute {
  std::optional<std::string> model;
  std::optional<std::string> provider;
  friend bool operator==(const ObservedRoute&, const ObservedRoute&) = default;
};

// One run's position in the agent's message rows.
struct StateDbCursor {
  std::string session_id;
  std::optional<ObservedRoute> observed_route;
  std::int64_t last_message_id = 0;
};

std::optional<StateDbCursor> new_state_db_cursor(std::optional<std::int64_t> launch_mark, std::string session_id);

// The run's route when first read or changed, then the events of up to 64
// new rows in id order. A locked database answers at once with nothing.
std::vector<json::Value> tail_state_db_activity(StateDbCursor& cursor, const std::filesystem::path& profile_home);

// Marks "session_file_mtime" activity when the session's file was written at
// or after `since`; true when that write is at least as new as the run's last
// activity.
bool note_session_file_activity(RunActivityMarks& activity, const std::optional<std::string>& session_id,
                                const std::filesystem::path& profile_home, std::uint64_t since);

bool is_cli_banner_text(std::string_view text);
bool is_unprocessed_request_placeholder(std::string_view text);

}  // namespace ombrel::chat
