#pragma once

// Cleaning of text that comes from the agent platform (console output,
// transcript messages, session databases) before it is shown or stored:
// credential and payload redaction on top of the service-wide registry,
// previews cut to a character limit, and the console parser that turns the
// agent's raw output into its answer, session id and announced tool calls.
// Everything here is pure and never fails.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "records/work/chat.hpp"

namespace ombrel::tovrin {

inline constexpr std::string_view kLargePayloadMarker = "[REDACTED_LARGE_PAYLOAD]";
inline constexpr std::string_view kBase64PayloadMarker = "[REDACTED_BASE64_PAYLOAD]";
inline constexpr std::string_view kPreviewTruncationSuffix = "\u2026 [truncated]";

struct SanitizedAgentOutput {
  std::string text;
  std::string session_id;
  std::vector<records::ToolCall> tool_calls;
  std::string removed_text;
};

// Key/value credentials, very large encoded payloads, then the registry; the
// result never holds U+E000 or U+E001.
std::string redact_secrets_in_text(std::string_view text);

// One whitespace-free word of stage two: the word with its core replaced by a
// payload marker when the core is a large encoded payload, else unchanged.
std::string redact_large_payload_token(std::string_view token);

// redact_secrets_in_text, cut to `limit` characters with "… [truncated]".
std::string redact_preview(std::string_view text, std::size_t limit);

// One trimmed console line that reads as tool output.
bool looks_like_tool_output(std::string_view line);
// ASCII digits directly followed by "|" at the start.
bool is_line_numbered_output(std::string_view line);

SanitizedAgentOutput sanitize_agent_output(std::string_view output);

}  // namespace ombrel::tovrin
