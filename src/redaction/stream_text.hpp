#pragma once

// The only way run-time text becomes a core::RedactedText, the type SSE
// event data and WebSocket text frames take.

#include <span>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/redacted_text.hpp"
#include "redaction/boundary.hpp"

namespace ombrel::redaction {

// JSON data for a stream: the display sanitiser (what the reply boundary
// applies to a JSON reply), then the compact form. `kept` are the members
// the stream's route declares (see KeptMember), kept as the boundary keeps
// them in a buffered reply.
core::RedactedText redact_stream_json(const nlohmann::json& value, std::span<const KeptMember> kept = {});

// JSON data for a stream whose members keep their order (a record's
// declaration order): the same sanitiser, then the compact form in that
// order.
core::RedactedText redact_stream_ordered_json(const nlohmann::ordered_json& value);

// JSON text for a stream: sanitised the same way when it is one JSON value;
// otherwise redacted as plain text.
core::RedactedText redact_stream_json_text(std::string_view text);

// Plain text for a stream: the display sanitiser's text pass.
core::RedactedText redact_stream_text(std::string_view text);

}  // namespace ombrel::redaction
