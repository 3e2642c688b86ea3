#pragma once

// Short, safe texts taken from a failed chat run's output: its first
// meaningful line, the native session id it announced, the tool lines of its
// native session, and the diagnosis kept for a run whose effects need a
// review.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runs/run_records.hpp"

namespace ombrel::core {
class SqliteStatement;
}

namespace ombrel::chat {

inline constexpr std::string_view kNoFailureLine = "Agent process failed before completing.";
inline constexpr std::size_t kFailureLineChars = 180;

// The first non-blank line of the output with secrets and inline images
// removed, white space collapsed, at most 180 characters ("…" when cut).
std::string first_failure_line(std::string_view output);

// The id of a "session_id: <id>" or "Session: <id>" line, when it names a
// session a chat may resume.
std::optional<std::string> parse_session_id_line(std::string_view line);

// Steps the one-column query of a native session's tool names to the next
// usable row: "<name> completed" with secrets redacted. Blank and unreadable
// rows are passed over; none once the rows are used up or a step fails.
std::optional<std::string> next_tool_completed_line(core::SqliteStatement& rows);

// Whether a failed run may have changed something, so that retrying it is
// not safe: any changed artifact, or a tool line whose tool (its first word,
// without "tool:" prefixes) is not one of the read-only tools. Shell and code
// tools count as side effects.
bool has_side_effect_evidence(std::span<const std::string> tool_activity, std::size_t changed_artifacts);

// What the diagnosis of a failed run quotes.
struct FailureDiagnosisInput {
  std::string_view visible_text;
  runs::RunOutcomeState state = runs::RunOutcomeState::failed;
  std::string_view profile;
  std::string_view session_id;
  // The finalisation's own native session id wins over the evidence's.
  std::optional<std::string_view> outcome_native_session_id;
  std::optional<std::string_view> evidence_native_session_id;
  std::span<const std::string> tool_activity;
  std::span<const std::string> pending_verifications;
  std::string_view execution_details;
};

// The operator's account of a failed run: state, profile, sessions, tool
// lines ("- none captured"), pending checks and the sanitised details.
std::string format_failure_diagnosis(const FailureDiagnosisInput& input);

}  // namespace ombrel::chat
