#include "redaction/boundary.hpp"

#include "json/body.hpp"
#include "redaction/json_redaction.hpp"

#include <nlohmann/json.hpp>

namespace ombrel::redaction {

bool is_json_content_type(std::string_view value) {
  if (json::is_json_content_type(value)) return true;
  // Odd spellings the body reader would refuse (application/jsonl, stray
  // bytes after the subtype) still leave as JSON to whoever reads them.
  constexpr std::string_view kPrefix = "application/json";
  std::size_t start = value.find_first_not_of(" \t");
  if (start == std::string_view::npos || value.size() - start < kPrefix.size()) return false;
  for (std::size_t i = 0; i < kPrefix.size(); ++i) {
    char c = value[start + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != kPrefix[i]) return false;
  }
  return true;
}

namespace {

// "/api/collection/voice/sessions/<id>/mobile-transport-auth"
bool is_voice_ticket_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/api/collection/voice/sessions/";
  constexpr std::string_view kSuffix = "/mobile-transport-auth";
  if (!path.starts_with(kPrefix) || !path.ends_with(kSuffix)) return false;
  const std::string_view id = path.substr(kPrefix.size(), path.size() - kPrefix.size() - kSuffix.size());
  return !id.empty() && id.find('/') == std::string_view::npos;
}

}  // namespace

bool is_pairing_credential_egress(const ReplyFacts& facts) {
  if (!facts.credential_egress_marker || facts.status != 200) return false;
  if (facts.request_path == kPairingPollPath) return true;
  return facts.content_type && *facts.content_type == kVoiceCredentialContentType &&
         is_voice_ticket_path(facts.request_path);
}

BoundaryAction boundary_action(const ReplyFacts& facts) {
  if (is_pairing_credential_egress(facts)) return BoundaryAction::kPassUnchanged;
  if (facts.exempt_whole_reply && facts.status == 200) return BoundaryAction::kPassUnchanged;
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

namespace {

bool is_csrf_token_form(std::string_view s) {
  if (s.size() != 43) return false;
  for (char c : s) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The sanitised body with the named string members put back as they were
// (those that `keep` accepts).
template <class Keep>
std::optional<std::string> keep_members(std::string_view original, std::string rewritten,
                                        std::span<const std::string> names, Keep keep) {
  auto before = parse_json_text(original);
  if (!before || !before->is_object()) return rewritten;
  std::optional<nlohmann::json> after;
  for (const std::string& name : names) {
    auto member = before->find(name);
    if (member == before->end() || !member->is_string() || !keep(member->get_ref<const std::string&>())) continue;
    if (!after) {
      after = parse_json_text(rewritten);
      if (!after || !after->is_object()) return std::nullopt;
    }
    (*after)[name] = *member;
  }
  if (!after) return rewritten;
  return write_compact_json(*after);
}

const std::string kCsrfTokenMember[] = {"csrf_token"};

}  // namespace

BoundaryResult apply_redaction_boundary(const ReplyFacts& facts, std::string_view body) {
  if (boundary_action(facts) == BoundaryAction::kPassUnchanged) return {BoundaryResult::Kind::kUnchanged, {}};
  if (auto rewritten = rewrite_json_reply_body(body)) {
    try {
      if (facts.status == 200 && facts.request_path == kAuthMePath) {
        rewritten = keep_members(body, std::move(*rewritten), kCsrfTokenMember, is_csrf_token_form);
      }
      if (rewritten && facts.status == 200 && !facts.kept_members.empty()) {
        rewritten = keep_members(body, std::move(*rewritten), facts.kept_members, [](std::string_view) { return true; });
      }
    } catch (const std::exception&) {
      rewritten.reset();
    }
    if (!rewritten) return {BoundaryResult::Kind::kFailed, std::string(kBoundaryFailureBody)};
    return {BoundaryResult::Kind::kRewritten, std::move(*rewritten)};
  }
  return {BoundaryResult::Kind::kFailed, std::string(kBoundaryFailureBody)};
}

}  // namespace ombrel::redaction
