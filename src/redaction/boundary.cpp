#include "redaction/boundary.hpp"

#include <algorithm>

#include "core/text/text.hpp"
#include "json/body.hpp"
#include "redaction/json_redaction.hpp"
#include "redaction/registry.hpp"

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

// Whether the rewrite would only sanitise a body that is already in its
// display form: nothing to keep, and within the rewrite's limit.
bool is_display_form_already(const ReplyFacts& facts) {
  if (!facts.display_sanitized || facts.body_size > kBoundaryBodyLimit) return false;
  if (facts.status != 200) return true;
  return facts.request_path != kAuthMePath && facts.exemption.kept_members.empty();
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
  if (facts.exemption.whole_reply && facts.status == 200) return BoundaryAction::kPassUnchanged;
  if (!facts.content_type || !is_json_content_type(*facts.content_type)) return BoundaryAction::kPassUnchanged;
  if (is_display_form_already(facts)) return BoundaryAction::kPassUnchanged;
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

const KeptMember* find_kept(std::span<const KeptMember> kept, std::string_view name) {
  for (const KeptMember& member : kept) {
    if (member.name == name) return &member;
  }
  return nullptr;
}

// Whether `value` is an object of the declared record (see KeptMember).
bool is_kept_record(const KeptMember& member, const nlohmann::json& value) {
  if (member.record_members.empty() || !value.is_object()) return false;
  for (std::string_view declared : member.record_members) {
    if (is_secret_member_name(declared)) return false;
  }
  for (const auto& [name, child] : value.items()) {
    if (child.is_structured()) return false;
    if (std::find(member.record_members.begin(), member.record_members.end(), name) == member.record_members.end()) {
      return false;
    }
  }
  return true;
}

// Walks `original` and its sanitised form side by side. The sanitiser keeps
// every object's member names and every array's length; where the shapes
// part (a secret member masked whole) nothing below is kept, unless the
// member is a kept record.
void restore_in(const nlohmann::json& original, nlohmann::json& sanitized, std::span<const KeptMember> kept) {
  if (original.is_object() && sanitized.is_object()) {
    for (const auto& [name, value] : original.items()) {
      if (!value.is_string() && !value.is_structured()) continue;
      const auto target = sanitized.find(name);
      if (target == sanitized.end()) continue;
      const KeptMember* member = find_kept(kept, name);
      if (member != nullptr && is_kept_record(*member, value)) {
        *target = sanitize_json_for_display(value);
      } else if (value.is_structured()) {
        restore_in(value, *target, kept);
      } else if (member != nullptr) {
        if (auto kept_value = kept_member_value(*member, value.get_ref<const std::string&>())) {
          *target = std::move(*kept_value);
        }
      }
    }
  } else if (original.is_array() && sanitized.is_array() && original.size() == sanitized.size()) {
    for (std::size_t i = 0; i < original.size(); ++i) restore_in(original[i], sanitized[i], kept);
  }
}

// Whether a kept member may stand in `body`: its name, quoted. A name
// written with escapes is missed, and its value then takes the display rules.
bool may_hold_kept_member(std::string_view body, std::span<const KeptMember> kept) {
  for (const KeptMember& member : kept) {
    const std::string quoted = "\"" + std::string(member.name) + "\"";
    if (body.find(quoted) != std::string_view::npos) return true;
  }
  return false;
}

// The sanitised body with the declared members put back in their kept form.
std::optional<std::string> keep_declared_members(std::string_view original, std::string rewritten,
                                                 std::span<const KeptMember> kept) {
  if (!may_hold_kept_member(original, kept)) return rewritten;
  auto before = parse_json_text(original);
  auto after = parse_json_text(rewritten);
  if (!before || !after) return std::nullopt;
  restore_kept_members(*before, *after, kept);
  return write_compact_json(*after);
}

// The rewritten body of a status 200 answer of kAuthMePath: its token kept
// when it has the token's form.
std::optional<std::string> rewrite_auth_me_body(std::string_view body) {
  if (body.size() > kBoundaryBodyLimit) return std::nullopt;
  try {
    return sanitize_json_text_for_display(body, KeptTopMember{"csrf_token", &is_csrf_token_form});
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::optional<std::string> kept_member_value(const KeptMember& member, std::string_view value) {
  if (!member.record_members.empty() || member.value_prefix.empty() || member.value_prefix.front() != '/' || is_secret_member_name(member.name)) {
    return std::nullopt;
  }
  if (!value.starts_with(member.value_prefix) || value.starts_with("//") || !core::is_valid_utf8(value)) {
    return std::nullopt;
  }
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F || c == '\\') return std::nullopt;
  }
  // The credential rules see the whole value at once, so one that spans the
  // first white space is still found; only the leading path escapes the
  // path masking.
  std::string text = redact_text(value, PathPolicy::None, true).text;
  const std::size_t gap = core::find_white_space(text);
  if (gap == text.size()) return text;
  std::string rest = redact_text(std::string_view(text).substr(gap), PathPolicy::Basename, true).text;
  text.resize(gap);
  return text + rest;
}

void restore_kept_members(const nlohmann::json& original, nlohmann::json& sanitized,
                          std::span<const KeptMember> kept) {
  if (!kept.empty()) restore_in(original, sanitized, kept);
}

BoundaryResult apply_redaction_boundary(const ReplyFacts& facts, std::string_view body) {
  if (boundary_action(facts) == BoundaryAction::kPassUnchanged) return {BoundaryResult::Kind::kUnchanged, {}};
  const bool auth_me = facts.status == 200 && facts.request_path == kAuthMePath;
  if (auto rewritten = auth_me ? rewrite_auth_me_body(body) : rewrite_json_reply_body(body)) {
    try {
      if (rewritten && facts.status == 200 && !facts.exemption.kept_members.empty()) {
        rewritten = keep_declared_members(body, std::move(*rewritten), facts.exemption.kept_members);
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
