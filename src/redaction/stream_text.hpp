#pragma once

// The only way run-time text becomes a core::RedactedText, the type SSE
// event data and WebSocket text frames take.

#include <span>
#include <string>
#include <string_view>
#include <variant>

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

// A frame of a relayed voice call, sent as it stands. The relay's codec
// rebuilds every frame from members it allows (event types, ids, transcripts
// and Base64 audio) and replaces the provider's error texts with its own, so
// nothing of the service's data or the provider's internals rides along;
// the display sanitiser, run over megabytes of Base64 audio, could find a
// "secret" in it and corrupt the sound. For voice relays only.
core::RedactedText relayed_voice_frame(std::string frame);

// JSON text for a stream: sanitised the same way when it is one JSON value;
// otherwise redacted as plain text.
core::RedactedText redact_stream_json_text(std::string_view text);

// Plain text for a stream: the display sanitiser's text pass.
core::RedactedText redact_stream_text(std::string_view text);

// A text that went through `redact_text` (basename paths) exactly once. A
// stream object built from pieces sends them as they are, so output that
// was redacted for one purpose (a terminal's scrollback) is not redacted a
// second time on its way out, where a second pass could change what the
// first one left.
class RedactedPiece {
 public:
  RedactedPiece() = default;
  RedactedPiece(core::FixedText fixed) : text_(fixed.view()) {}  // NOLINT: implicit by design
  const std::string& text() const { return text_; }
  // The standard padded Base64 of the piece: its bytes encoded, nothing added.
  RedactedPiece base64() const;

 private:
  friend struct RedactedTextMaker;
  struct Made {};
  RedactedPiece(Made, std::string text) : text_(std::move(text)) {}
  std::string text_;
};

RedactedPiece redact_piece(std::string_view text);

// One member of a stream object: null, a text of the service's own making
// (an id, a name, a time; sanitised here like any stream text), or a piece,
// written as it is.
struct StreamMember {
  std::string_view key;
  std::variant<std::monostate, std::string, RedactedPiece> value;
};

// The compact JSON object of `members`, in the order given.
core::RedactedText stream_ordered_object(std::span<const StreamMember> members);

}  // namespace ombrel::redaction
