#pragma once

// What a handler of an audited request may tell the audit layer: a more
// exact target and the audited object as it was and as it is now. The layer
// attaches a fresh SecurityAuditContext to every audited request before the
// handler runs and reads it once the handler has answered; the outcome
// record then carries the target and the digests of the two objects.
//
//   if (auto* audit = request.extension<audit::SecurityAuditContext>()) {
//     audit->set_audit_override("kanban-task:" + id, before, after);
//   }
//
// Only audited requests carry the extension; a handler that needs it must be
// routed only under audited method and path combinations.

#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "audit/error.hpp"
#include "core/time/time.hpp"

namespace ombrel::audit {

struct KanbanTaskMetadata {
  std::string object_id;
  bool present = false;  // whether the task exists
  std::optional<std::string> status;
  std::optional<std::string> priority;
  std::optional<std::string> assigned_agent_id;
  std::optional<core::DateTime> created_at;
  std::optional<core::DateTime> updated_at;
  std::optional<core::DateTime> completed_at;
  std::optional<core::DateTime> due_at;
};

struct McpOauthMetadata {
  std::string gateway_id;
  std::string profile_name;
  std::string server_name;
  std::string callback_mode;
  std::string status;
};

using AuditObjectMetadata = std::variant<KanbanTaskMetadata, McpOauthMetadata>;

// The JSON object whose digest stands for the object in the ledger (absent
// optional fields are left out, not written as null).
nlohmann::json audit_object_json(const AuditObjectMetadata& metadata);
// Nothing for nothing, else "sha256:<hex>" of the object's canonical JSON.
AuditResult<std::optional<std::string>> audit_object_digest(const std::optional<AuditObjectMetadata>& metadata);

struct AuditOverride {
  std::string target;
  std::optional<AuditObjectMetadata> before;
  std::optional<AuditObjectMetadata> after;
};

// Cheap to copy; every copy refers to the same slot.
class SecurityAuditContext {
 public:
  SecurityAuditContext();

  // Replaces whatever an earlier call left (the last call wins). Never fails:
  // if the slot cannot take the value it is dropped and the layer records its
  // own target.
  void set_audit_override(std::string target, std::optional<AuditObjectMetadata> before = std::nullopt,
                          std::optional<AuditObjectMetadata> after = std::nullopt) const;

  // What the handler left, if anything.
  std::optional<AuditOverride> audit_override() const;

 private:
  struct Slot;
  std::shared_ptr<Slot> slot_;
};

}  // namespace ombrel::audit
