#pragma once

// Finding a chat turn's final answer in the agent's own records after the
// child has ended: the run's session file in the profile's "sessions" folder
// first, then the profile's state.db. Only reads, keeps nothing between
// calls, and every failure of the agent's records means "not here". Blocks on
// files and SQLite; callers on the runtime use the blocking pool.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/service_context.hpp"
#include "core/sqlite.hpp"
#include "tovrin/state/session_refs.hpp"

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

// `since` is the run's start in whole seconds since the epoch. The preferred
// id is tried before the alternate one. Only the sessions those ids name are
// read: without one nothing is found, since any other answer of the profile
// may belong to another chat. An oversized session file is said on `diag`.
std::optional<NativeFinalAnswer> find_latest_assistant_answer(std::string_view profile_name,
                                                              const std::filesystem::path& profile_home,
                                                              const std::optional<std::string>& preferred_id,
                                                              const std::optional<std::string>& alternate_id,
                                                              std::int64_t since, const core::DiagOutput& diag);

bool is_chat_session_file(const std::filesystem::path& path, const core::DiagOutput& diag);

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
