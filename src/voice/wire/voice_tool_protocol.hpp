#pragma once

// The voice tool's request and reply as both transports carry them: the
// request record, its JSON form, its validation, the reply object, and the
// newline framing of the voice tool socket.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "records/broker.hpp"

namespace ombrel::voice {

// One voice tool request: the eight keys and no other.
using Action = records::VoiceToolRequest;

// A request line on the socket, its newline included.
inline constexpr std::size_t kVoiceToolRequestLineMax = 65536;
// A reply's JSON text on the socket, before its newline.
inline constexpr std::size_t kVoiceToolReplyMax = 64000;
// A failure message in a reply, after redaction.
inline constexpr std::size_t kVoiceToolMessageMax = 2000;

inline constexpr std::string_view kUnknownVoiceOperation = "Unknown voice operation or request id";
inline constexpr std::string_view kInvalidVoiceContent = "Invalid voice operation content";

// The eight keys in ascending byte order, every absent field as null.
nlohmann::json voice_tool_request_json(const Action& action);

// 1 to 256 bytes, no control character (U+0000-U+001F, U+007F-U+009F).
bool is_clean_label(std::string_view text);

// The first broken rule's message, as invalid_input.
core::Result<void> validate_voice_tool_request(const Action& action);

// An Action from one JSON text (white space around it allowed): an object of
// the eight keys only, no key twice, request_id and op present, offset an
// unsigned 64-bit integer. The reader's text on failure.
std::expected<Action, std::string> decode_voice_tool_request(std::string_view text);

// {"ok": true, "request_id", "value"} or {"error", "ok": false, "request_id"},
// the message redacted and cut to 2000 bytes.
nlohmann::json voice_action_reply(std::string_view request_id, core::Result<nlohmann::json> outcome);

// The written success reply around a value already written compact: byte for
// byte the written voice_action_reply of that value.
std::string voice_action_success_text(std::string_view request_id, std::string_view value_text);

}  // namespace ombrel::voice
