#include "approvals/approvers.hpp"

#include "auth/guard/middleware.hpp"
#include "core/env/env_lookup.hpp"
#include "core/text/text.hpp"
#include "runs/launch/request_actor.hpp"

namespace ombrel::approvals {

std::vector<std::string> parse_approver_allowlist(const std::optional<std::string>& raw) {
  std::vector<std::string> pieces;
  const std::optional<std::string> text = core::env_text_of(raw);
  if (!text) return pieces;
  std::string_view rest = *text;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = core::trim(rest.substr(0, comma));
    if (!piece.empty()) pieces.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return pieces;
}

core::Result<void> require_approval_approver(const ApproverPolicy& policy, const records::AuthSession& session) {
  if (policy.dev_bypass_active && session.sub == auth::kDevBypassSubject &&
      core::ascii_iequals(session.email, auth::kDevBypassEmail)) {
    return {};
  }
  if (policy.allowed_emails.empty()) {
    return core::fail(std::string(kApproverAllowlistMissing), core::ErrorCode::forbidden);
  }
  for (const std::string& allowed : policy.allowed_emails) {
    if (core::ascii_iequals(session.email, allowed)) return {};
  }
  return core::fail(std::string(kApproverRoleRequired), core::ErrorCode::forbidden);
}

core::Result<std::string> approval_actor(const ApproverPolicy& policy, const records::AuthSession* session,
                                         const std::optional<std::string>& broker_actor) {
  auto actor = runs::resolve_request_actor(session, broker_actor);
  if (!actor) return actor;
  if (session != nullptr) {
    if (auto allowed = require_approval_approver(policy, *session); !allowed) {
      return std::unexpected(std::move(allowed.error()));
    }
  }
  return actor;
}

}  // namespace ombrel::approvals
