#pragma once

// The security audit layer of the protected API routes. It sits inside the
// authentication and CSRF layers and outside the account gate, and for every
// classified request writes an intent record before the handler runs and an
// outcome record after it. Privileged actions are refused (503) when their
// intent cannot be recorded; other requests run and their reply is marked
// with "x-security-audit-error: write-failed". Every reply of an audited
// request carries "x-request-id".
//
// Classification reads the raw request path (not percent-decoded), the same
// text the router matched, so an encoded or otherwise disguised path cannot
// reach a handler under a different classification.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "audit/context.hpp"
#include "audit/service.hpp"
#include "http/handler.hpp"

namespace ombrel::audit {

struct AuditClassification {
  std::string action;
  std::string target;
  bool privileged = false;
};

// The classification of a request by method and raw path; nothing for
// requests that are not audited (HEAD, OPTIONS, and GETs outside the few
// audited reads).
std::optional<AuditClassification> classify_audit_request(std::string_view method, std::string_view path);

// The target made exact from the path ("note:n1" for /api/notes/n1), or
// `classified` when the path names no acceptable object.
std::string refine_audit_target(std::string_view path, std::string_view classified);

// The eleven actions that also get an activity log entry.
bool is_activity_action(std::string_view action);

// An id the ledger records as it stands: 1 to 128 bytes of ASCII letters,
// digits and "-", ".", ":", "@", "_".
bool is_audit_object_id(std::string_view id);

// Records in `audit`'s ledger, and writes the activity entries to its
// activity log.
http::Middleware security_audit_middleware(std::shared_ptr<AuditService> audit);

}  // namespace ombrel::audit
