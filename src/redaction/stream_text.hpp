#pragma once

// The only way run-time text becomes a core::RedactedText, the type SSE
// event data and WebSocket text frames take.

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/redacted_text.hpp"

namespace ombrel::redaction {

// JSON data for a stream: the display sanitiser (what the reply boundary
// applies to a JSON reply), then the compact form.
core::RedactedText redact_stream_json(const nlohmann::json& value);

// JSON text for a stream: sanitised the same way when it is one JSON value;
// otherwise redacted as plain text.
core::RedactedText redact_stream_json_text(std::string_view text);

// Plain text for a stream: the display sanitiser's text pass.
core::RedactedText redact_stream_text(std::string_view text);

}  // namespace ombrel::redaction
