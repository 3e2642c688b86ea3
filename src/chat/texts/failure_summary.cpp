#include "chat/texts/failure_summary.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "chat/texts/failure_text.hpp"
#include "core/sqlite.hpp"
#include "core/text/text.hpp"
#include "tovrin/native/native_messages.hpp"
#include "tovrin/native_text.hpp"
#include "tovrin/state/session_refs.hpp"

namespace ombrel::chat {

namespace {

std::string bullet_list(std::span<const std::string> items, std::string_view when_empty) {
  if (items.empty()) return std::string(when_empty);
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out.push_back('\n');
    out.append("- ").append(item);
  }
  return out;
}

// Exact names after ASCII lower-casing.
constexpr std::array<std::string_view, 19> kReadOnlyTools = {
    "ls",         "cat",          "pwd",            "find",          "glob",
    "grep",       "git_log",      "get_file",       "git_diff",      "read_file",
    "web_fetch",  "find_files",   "git_status",     "list_files",    "read_files",
    "web_search", "search_files", "list_directory", "read_directory",
};

std::string_view first_word(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto step = core::utf8_decode_at(text, pos);
    if (core::is_white_space(step.scalar)) break;
    pos += step.length;
  }
  return text.substr(0, pos);
}

}  // namespace

bool has_side_effect_evidence(std::span<const std::string> tool_activity, std::size_t changed_artifacts) {
  if (changed_artifacts != 0) return true;
  for (const std::string& line : tool_activity) {
    std::string_view tool = first_word(core::trim(line));
    while (tool.starts_with("tool:")) tool.remove_prefix(5);
    if (tool.empty()) return true;
    const std::string name = core::ascii_lower(tool);
    if (std::find(kReadOnlyTools.begin(), kReadOnlyTools.end(), name) == kReadOnlyTools.end()) return true;
  }
  return false;
}

std::string first_failure_line(std::string_view output) {
  // The agent's text cleaner: secrets redacted, inline image lines replaced.
  const std::string cleaned = tovrin::sanitize_native_text(output);
  std::string_view rest = cleaned;
  std::string_view chosen;
  while (true) {
    const std::size_t nl = rest.find('\n');
    const std::string_view piece = rest.substr(0, nl);
    if (!core::trim(piece).empty()) {
      chosen = piece;
      break;
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  std::string line = collapse_whitespace(std::string(chosen)).value_or(std::string(kNoFailureLine));
  if (core::count_scalars(line) <= kFailureLineChars) return line;
  std::string cut(core::truncate_scalars(line, kFailureLineChars - 1));
  cut.append("\u2026");
  return cut;
}

std::optional<std::string> parse_session_id_line(std::string_view line) {
  std::string_view t = core::trim(line);
  if (t.starts_with("session_id:")) {
    t.remove_prefix(std::string_view("session_id:").size());
  } else if (t.starts_with("Session:")) {
    t.remove_prefix(std::string_view("Session:").size());
  } else {
    return std::nullopt;
  }
  const std::string_view id = core::trim(t);
  if (!tovrin::is_chat_session_id(id)) return std::nullopt;
  return std::string(id);
}

std::optional<std::string> next_tool_completed_line(core::SqliteStatement& rows) {
  while (true) {
    const auto row = rows.step();
    if (!row || !*row) return std::nullopt;
    if (rows.column_kind(0) != core::SqliteKind::text) continue;
    const std::string_view name = rows.column_raw_text(0);
    if (!core::is_valid_utf8(name) || core::trim(name).empty()) continue;
    return tovrin::redact_secrets_in_text(name) + " completed";
  }
}

std::string format_failure_diagnosis(const FailureDiagnosisInput& in) {
  const std::string_view native = in.outcome_native_session_id   ? *in.outcome_native_session_id
                                  : in.evidence_native_session_id ? *in.evidence_native_session_id
                                                                  : std::string_view("unknown");
  return fmt::format(
      "Actionable agent failure diagnosis:\n{}\n\nState: {}\nProfile: {}\nOmbrel session: {}\nTovrin session: "
      "{}\n\nCaptured tool/checkpoint summaries:\n{}\n\nVerification pending:\n{}\n\nSanitized execution "
      "details:\n{}",
      in.visible_text, runs::run_outcome_state_name(in.state), in.profile, in.session_id, native,
      bullet_list(in.tool_activity, "- none captured"),
      bullet_list(in.pending_verifications, "- verify the recovered work before marking done"), in.execution_details);
}

}  // namespace ombrel::chat
