#pragma once

// The texts a chat launch makes from a child that has ended: its exit result
// (the cleaned answer, or a failure quoting its redacted output as JSON), the
// route failure read from the run's detail events, the no-final-answer text
// with its diagnostics, and the run checkpoint. Plain functions of their
// arguments; every one produces a text for any input.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "records/work/runs.hpp"
#include "runs/launch/launch_records.hpp"

namespace ombrel::chat {

inline constexpr std::string_view kQueryEchoMarker = "[redacted Query echo]";
inline constexpr std::string_view kChildExitPrefix = "Agent process exited (code ";
inline constexpr std::string_view kChildDiagnosticsMarker = "): child_diagnostics_json: ";
inline constexpr std::size_t kTailChars = 4000;
inline constexpr std::size_t kRouteValueChars = 160;
inline constexpr std::uint64_t kContinuationBoundaryTokens = 100000;

// The child's captured output, as a turn error quotes it.
struct FailedChildDiagnostics {
  std::string stdout_text;
  std::string stderr_text;
  friend bool operator==(const FailedChildDiagnostics&, const FailedChildDiagnostics&) = default;
};

// Exit status 0: the cleaned joined output (stdout, "\n", stderr) as the
// answer. Otherwise a 502 quoting both streams, redacted and with inline
// images removed; the code is "?" when the child did not exit normally.
std::expected<runs::ChatLaunchOutcome, runs::ChatLaunchError> child_exit_result(
    bool succeeded, bool exited_normally, int exit_code, std::string_view stdout_text, std::string_view stderr_text,
    const std::optional<std::string>& user_message);

// The output redacted, with the echo of the user's request ("Query: " and the
// message, at the start of a line) replaced by the echo marker; an echo of
// another text cuts the output at that line.
std::string redact_child_output(std::string_view output, const std::optional<std::string>& user_message);

// The last 4000 characters.
std::string tail_chars(std::string_view text);

std::optional<FailedChildDiagnostics> parse_child_diagnostics(std::string_view text);
std::optional<std::string> parse_exit_code(std::string_view text);

struct RouteModel {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  friend bool operator==(const RouteModel&, const RouteModel&) = default;
};
// The last "provider:" and "model:" lines of the output (or of the quoted
// diagnostics), redacted and cut to 160 characters.
RouteModel read_route_model_line(std::string_view output);

// A 502 when the run's detail events show the selected provider/model did
// not answer.
std::optional<runs::ChatLaunchError> classify_route_failure(const records::ChatRunEventList& events,
                                                            std::string_view provider, std::string_view model,
                                                            std::string_view final_text);

struct AgentRunCheckpoint {
  std::string profile;
  std::optional<std::string> tovrin_session_id;
  std::string runtime_provider = "unknown";
  std::string runtime_model = "unknown";
  std::string ombrel_session_id;
  std::optional<std::string> last_assistant_status;
  std::vector<std::string> tool_summaries;
  std::vector<std::string> changed_artifacts;
  std::vector<std::string> verification_completed;
  std::vector<std::string> verification_pending;
  std::vector<std::string> known_blockers;
  std::optional<std::uint64_t> tokens;
};

AgentRunCheckpoint new_run_checkpoint(std::string profile, std::optional<std::string> requested_session_id,
                                      std::string ombrel_session_id);
// Indented JSON; empty when it cannot be written.
std::string render_run_checkpoint(const AgentRunCheckpoint& checkpoint);

inline constexpr std::string_view kNoFinalAnswerMessage =
    "Tovrin finished but Ombrel could not recover a final assistant response. See execution details for "
    "diagnostics.";

struct NoFinalAnswerText {
  std::string message;
  std::string details;
};
NoFinalAnswerText format_no_final_answer(std::string_view agent_id, std::string_view ombrel_session_id,
                                         std::string_view resolved_session_id,
                                         const std::optional<std::string>& requested_session_id,
                                         std::string_view profile_home, std::string_view stdout_text,
                                         std::string_view stderr_text, const std::optional<std::string>& user_message);

}  // namespace ombrel::chat
