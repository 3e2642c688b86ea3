#pragma once

// Finding a chat turn's final answer in the agent's own records after the
// child has ended: the run's session file in the profile's "sessions" folder
// first, then the profile's state.db. Only reads, keeps nothing between
// calls, and every failure of the agent's records means "not here". Blocks on
// files and SQLite; callers on the runtime use the blocking pool.

#include <array>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/sqlite.hpp"
#include "tovrin/session_refs.hpp"

namespace ombrel::tovrin {

// What the platform answers in place of a reply it chose not to give, and
// the reply it records for a request it dropped: neither is an answer.
inline constexpr std::string_view kSilentAnswer = "[SILENT]";
inline constexpr std::string_view kUnprocessedRequestPlaceholder =
    "Your request was not processed. Send it again if you still want me to carry it out.";
bool is_unprocessed_request_placeholder(std::string_view text);

struct NativeFinalAnswer {
  std::string content;
  std::string execution_details;
  std::string native_session_id;
  std::string source_path;
  std::optional<std::string> reasoning_summary;
  friend bool operator==(const NativeFinalAnswer&, const NativeFinalAnswer&) = default;
};

inline constexpr std::string_view kSessionRowsSql =
    "SELECT role,\n"
    "                    content,\n"
    "                    reasoning,\n"
    "                    reasoning_content,\n"
    "                    reasoning_details,\n"
    "                    codex_reasoning_items,\n"
    "                    tool_calls,\n"
    "                    tool_name\n"
    "             FROM messages\n"
    "             WHERE session_id = ?1\n"
    "               AND COALESCE(timestamp, 0) >= ?2\n"
    "               AND COALESCE(active, 1) != 0\n"
    "             ORDER BY COALESCE(timestamp, 0) ASC, id ASC";

inline constexpr std::string_view kLatestAnswerSql =
    "SELECT m.session_id,\n"
    "                    m.content,\n"
    "                    m.reasoning,\n"
    "                    m.reasoning_content,\n"
    "                    m.reasoning_details,\n"
    "                    m.codex_reasoning_items,\n"
    "                    m.tool_calls,\n"
    "                    m.tool_name\n"
    "             FROM messages m\n"
    "             WHERE m.role = 'assistant'\n"
    "               AND COALESCE(m.content, '') != ''\n"
    "               AND TRIM(COALESCE(m.content, '')) != '[SILENT]'\n"
    "               AND m.session_id NOT LIKE 'cron\\_%' ESCAPE '\\'\n"
    "               AND m.session_id NOT LIKE 'session\\_cron\\_%' ESCAPE '\\'\n"
    "               AND COALESCE(m.timestamp, 0) >= ?1\n"
    "               AND COALESCE(m.active, 1) != 0\n"
    "             ORDER BY COALESCE(m.timestamp, 0) DESC, m.id DESC\n"
    "             LIMIT 1";

// `since` is the run's start in whole seconds since the epoch. The preferred
// id is tried before the alternate one.
std::optional<NativeFinalAnswer> find_latest_assistant_answer(std::string_view profile_name,
                                                              const std::filesystem::path& profile_home,
                                                              const std::optional<std::string>& preferred_id,
                                                              const std::optional<std::string>& alternate_id,
                                                              std::int64_t since);

struct SessionFileCandidate {
  std::timespec modified{};
  std::filesystem::path path;
};
// A chat session file of the folder written at or after `since`.
std::optional<SessionFileCandidate> session_file_candidate(const std::filesystem::path& directory,
                                                           std::string_view file_name, std::int64_t since);

bool is_chat_session_file(const std::filesystem::path& path);

// "session_id", else "id", when a non-blank string; else the file's stem
// without its leading "session_" prefixes (possibly empty).
std::optional<std::string> session_file_session_id(const nlohmann::ordered_json& value,
                                                   const std::filesystem::path& path);

// True when a user turn that is no scheduled-job preamble and reads as a
// title follows such a preamble. The sessions listing uses it too.
bool has_human_turn_after_cron(const nlohmann::ordered_json& value);
bool has_human_turn_after_cron(const nlohmann::json& value);

struct RowReasoning {
  std::optional<std::string> reasoning;
  std::vector<std::string> details;
};
// Columns 2 to 7 of either statement above; fails when one cannot be read.
std::expected<RowReasoning, core::SqliteError> row_reasoning_and_details(const core::SqliteStatement& row);

}  // namespace ombrel::tovrin
