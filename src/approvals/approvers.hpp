#pragma once

// Who may see and decide tool-call approvals: a caller acts either as a
// signed-in operator, who must also be an approver, or as the broker actor
// that relayed the request, which answers only for the runs it started.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "records/auth/auth_session.hpp"

namespace ombrel::approvals {

inline constexpr std::string_view kApproverAllowlistMissing = "approval operator allowlist is not configured";
inline constexpr std::string_view kApproverRoleRequired = "approval operator role required";

// Settled at start-up: the environment does not change while the service
// runs.
struct ApproverPolicy {
  // OMBREL_APPROVAL_ALLOWED_EMAILS as parse_approver_allowlist leaves it.
  std::vector<std::string> allowed_emails;
  // The running authentication is the development bypass (which start-up
  // allows on a loopback bind only). The variable alone is not enough: a
  // session of another sign-in could carry the bypass's subject and address.
  bool dev_bypass_active = false;
};

// The variable's raw value split at commas, each piece trimmed, empty pieces
// dropped; unset or not valid UTF-8 gives none.
std::vector<std::string> parse_approver_allowlist(const std::optional<std::string>& raw);

// Allows the bypass session while the bypass runs, otherwise a session whose
// e-mail address (as the session holds it) is on the list, ASCII case
// ignored; forbidden with one of the two texts above otherwise.
core::Result<void> require_approval_approver(const ApproverPolicy& policy, const records::AuthSession& session);

// The principal the approval routes act for: the session's subject once it
// passes the approver check, or the broker actor's principal;
// unauthenticated "authenticated actor required" for both or neither (the
// rule that makes a run's owner principal).
core::Result<std::string> approval_actor(const ApproverPolicy& policy, const records::AuthSession* session,
                                         const std::optional<std::string>& broker_actor);

}  // namespace ombrel::approvals
