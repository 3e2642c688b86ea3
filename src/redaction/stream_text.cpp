#include "redaction/stream_text.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "core/text/encoding.hpp"
#include "json/writer.hpp"
#include "redaction/json_redaction.hpp"
#include "redaction/registry.hpp"

namespace ombrel::redaction {

// Defined here and nowhere else: the one maker core::RedactedText trusts.
struct RedactedTextMaker {
  static core::RedactedText make(std::string text) { return core::RedactedText(std::move(text)); }
  static RedactedPiece piece(std::string text) { return RedactedPiece(RedactedPiece::Made{}, std::move(text)); }
};

RedactedPiece RedactedPiece::base64() const { return RedactedTextMaker::piece(core::base64_encode(text_)); }

RedactedPiece redact_piece(std::string_view text) {
  return RedactedTextMaker::piece(redact_text(text, PathPolicy::Basename, true).text);
}

core::RedactedText stream_ordered_object(std::span<const StreamMember> members) {
  std::string out = "{";
  for (const auto& member : members) {
    if (out.size() > 1) out.push_back(',');
    json::append_quoted(out, member.key);
    out.push_back(':');
    if (const auto* own = std::get_if<std::string>(&member.value)) {
      json::append_quoted(out, redact_identifier_text(std::string(*own)));
    } else if (const auto* piece = std::get_if<RedactedPiece>(&member.value)) {
      json::append_quoted(out, piece->text());
    } else {
      out += "null";
    }
  }
  out.push_back('}');
  return RedactedTextMaker::make(std::move(out));
}

core::RedactedText redact_stream_json(const nlohmann::json& value, std::span<const KeptMember> kept) {
  nlohmann::json sanitized = sanitize_json_for_display(value);
  restore_kept_members(value, sanitized, kept);
  return RedactedTextMaker::make(write_compact_json(sanitized));
}

core::RedactedText redact_stream_ordered_json(const nlohmann::ordered_json& value) {
  return RedactedTextMaker::make(json::dump(sanitize_ordered_json_for_display(value)));
}

core::RedactedText relayed_voice_frame(std::string frame) { return RedactedTextMaker::make(std::move(frame)); }

core::RedactedText redact_stream_json_text(std::string_view text) {
  if (auto sanitized = sanitize_json_text_for_display(text)) return RedactedTextMaker::make(std::move(*sanitized));
  return redact_stream_text(text);
}

core::RedactedText redact_stream_text(std::string_view text) {
  return RedactedTextMaker::make(redact_display_text(std::string(text)));
}

}  // namespace ombrel::redaction
