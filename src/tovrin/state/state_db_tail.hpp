#pragma once

// What a chat launch reads of a profile's state.db while its child runs: the
// launch mark taken before the spawn, then, call after call, the route the
// platform chose for the run's session and its message rows newer than the
// last one read. Only reads, through StateDb's scan use (no wait on the
// platform's writer), and every failure counts as nothing found. Blocking;
// callers on the runtime run these on the blocking pool.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrel::tovrin {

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

// The session row's model and billing provider, each trimmed, blank as none.
struct ObservedRoute {
  std::optional<std::string> model;
  std::optional<std::string> provider;
  friend bool operator==(const ObservedRoute&, const ObservedRoute&) = default;
};

// A message row; NULL texts read as empty.
struct StateDbMessageRow {
  std::int64_t id = 0;
  std::string role;
  std::string content;
  std::string tool_calls;
  std::string tool_name;
  std::string reasoning;
  std::string reasoning_content;
};

struct StateDbTail {
  // None when the session has no row or it cannot be read.
  std::optional<ObservedRoute> route;
  // Up to kStateDbTailRows rows of the session after `after_id`, in id
  // order; a row without an id or role, or with a column that cannot be
  // read as text, is left out.
  std::vector<StateDbMessageRow> rows;
};

// None when the database cannot be opened (a locked one included).
std::optional<StateDbTail> read_state_db_tail(const std::filesystem::path& profile_home, const std::string& session_id,
                                              std::int64_t after_id);

// When <profile home>/sessions/<id>.json was last written, in whole seconds
// since the epoch; none when there is no such file or its time is before the
// epoch.
std::optional<std::uint64_t> session_file_modified(const std::filesystem::path& profile_home,
                                                   const std::string& session_id);

}  // namespace ombrel::tovrin
