#include "redaction/boundary.hpp"

#include "redaction/json_redaction.hpp"

namespace ombrel::redaction {

bool is_json_content_type(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (!(b == '\t' || (b >= 0x20 && b <= 0x7E))) return false;
  }
  return value.starts_with("application/json");
}

bool is_pairing_credential_egress(const ReplyFacts& facts) {
  return facts.credential_egress_marker && facts.status == 200 && facts.request_path == kPairingPollPath;
}

BoundaryAction boundary_action(const ReplyFacts& facts) {
  if (is_pairing_credential_egress(facts)) return BoundaryAction::kPassUnchanged;
  if (!facts.content_type || !is_json_content_type(*facts.content_type)) return BoundaryAction::kPassUnchanged;
  return BoundaryAction::kRewriteBody;
}

std::optional<std::string> rewrite_json_reply_body(std::string_view body) {
  if (body.size() > kBoundaryBodyLimit) return std::nullopt;
  try {
    return sanitize_json_text_for_display(body);
  } catch (const std::exception&) {
    // Out of memory on a huge reply: nothing partial may leave.
    return std::nullopt;
  }
}

BoundaryResult apply_redaction_boundary(const ReplyFacts& facts, std::string_view body) {
  if (boundary_action(facts) == BoundaryAction::kPassUnchanged) return {BoundaryResult::Kind::kUnchanged, {}};
  if (auto rewritten = rewrite_json_reply_body(body)) {
    return {BoundaryResult::Kind::kRewritten, std::move(*rewritten)};
  }
  return {BoundaryResult::Kind::kFailed, std::string(kBoundaryFailureBody)};
}

}  // namespace ombrel::redaction
