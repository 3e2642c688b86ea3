#pragma once

// Native transcripts (a JSON object with a "messages" array, read from the
// platform's session files or built from state.db rows) turned into chat
// messages, and the small transcript routines the rest of the native-session
// code shares: time stamps, roles, validation and counting, reasoning
// documents, response item texts and the sanitiser for agent-written text.
// All pure; bad input gives an empty or absent result.
//
// Transcripts are insertion-ordered documents, so tool calls are shown with
// their members in the order the platform wrote them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/time/time.hpp"
#include "records/work/chat.hpp"

namespace ombrel::tovrin {

using NativeDoc = nlohmann::ordered_json;

inline constexpr std::size_t kReasoningSummaryPreviewChars = 1200;
inline constexpr std::string_view kReasoningSummaryPrefix = "reasoning_summary: ";
inline constexpr std::string_view kToolCallsFallbackText = "[tool calls]";

std::vector<records::Message> convert_native_messages(const NativeDoc& transcript, std::string_view session_id,
                                                      const core::DateTime& fallback_time);

// The companion "{id}:reasoning" message of an assistant message whose
// reasoning is not shown by itself.
records::Message build_reasoning_message(const records::Message& base, const std::optional<std::string>& reasoning,
                                         const std::optional<std::string>& summary);

struct NativeTranscriptStats {
  bool valid = false;
  std::uint32_t count = 0;
  friend bool operator==(const NativeTranscriptStats&, const NativeTranscriptStats&) = default;
};
NativeTranscriptStats native_transcript_stats(const NativeDoc& transcript, std::string_view session_id,
                                              const core::DateTime& fallback_time);

bool is_valid_content_shape(const NativeDoc& value);
std::optional<core::DateTime> latest_message_time(const NativeDoc& transcript);

// Numbers as epoch seconds (milliseconds above 10^10), RFC 3339 text with an
// offset, or offset-less text as US Eastern local time under the fixed rule
// (daylight time from the second Sunday of March to the first Sunday of
// November, both at 02:00 local). Null pointer: nothing.
std::optional<core::DateTime> parse_native_timestamp(const NativeDoc* value);
std::optional<core::DateTime> parse_native_timestamp(const NativeDoc& value);
// Offset-less "YYYY-MM-DDTHH:MM:SS[.f]" as US Eastern local time.
std::optional<core::DateTime> eastern_local_to_utc(std::string_view text);
std::optional<core::DateTime> native_message_timestamp(const NativeDoc& message);

records::MessageRole native_role(const NativeDoc& message);
std::string_view role_name(records::MessageRole role);

std::optional<std::string> reasoning_text_from_json(std::string_view text);
std::string sanitize_native_text(std::string_view text);
std::optional<std::string> response_item_text(const NativeDoc& value);

// Pretty JSON in document order, or "[tool calls]" when it cannot be written.
std::string render_tool_calls(const NativeDoc& value);

}  // namespace ombrel::tovrin
