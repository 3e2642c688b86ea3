#include "audit/context.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "audit/ledger/record.hpp"

namespace ombrel::audit {

namespace {

void put_optional(nlohmann::json& out, const char* key, const std::optional<std::string>& value) {
  if (value) out[key] = *value;
}

void put_optional(nlohmann::json& out, const char* key, const std::optional<core::DateTime>& value) {
  if (value) out[key] = core::format_rfc3339(*value);
}

}  // namespace

nlohmann::json audit_object_json(const AuditObjectMetadata& metadata) {
  nlohmann::json out = nlohmann::json::object();
  if (const auto* task = std::get_if<KanbanTaskMetadata>(&metadata)) {
    out["schema"] = "kanban-task-metadata/v1";
    out["object_id"] = task->object_id;
    out["present"] = task->present;
    put_optional(out, "status", task->status);
    put_optional(out, "priority", task->priority);
    put_optional(out, "assigned_agent_id", task->assigned_agent_id);
    put_optional(out, "created_at", task->created_at);
    put_optional(out, "updated_at", task->updated_at);
    put_optional(out, "completed_at", task->completed_at);
    put_optional(out, "due_at", task->due_at);
  } else {
    const auto& oauth = std::get<McpOauthMetadata>(metadata);
    out["schema"] = "mcp-oauth-metadata/v1";
    out["gateway_id"] = oauth.gateway_id;
    out["profile_name"] = oauth.profile_name;
    out["server_name"] = oauth.server_name;
    out["callback_mode"] = oauth.callback_mode;
    out["status"] = oauth.status;
  }
  return out;
}

AuditResult<std::optional<std::string>> audit_object_digest(const std::optional<AuditObjectMetadata>& metadata) {
  if (!metadata) return std::optional<std::string>();
  auto digest = audit_metadata_digest(audit_object_json(*metadata));
  if (!digest) return audit_failure(std::move(digest.error()));
  return std::optional<std::string>(std::move(*digest));
}

struct SecurityAuditContext::Slot {
  std::mutex mutex;
  std::optional<AuditOverride> value;
  // Set when storing a value failed part-way; the slot then reads as empty.
  bool poisoned = false;
};

SecurityAuditContext::SecurityAuditContext() : slot_(std::make_shared<Slot>()) {}

void SecurityAuditContext::set_audit_override(std::string target, std::optional<AuditObjectMetadata> before,
                                              std::optional<AuditObjectMetadata> after) const {
  std::lock_guard lock(slot_->mutex);
  if (slot_->poisoned) return;
  try {
    slot_->value = AuditOverride{std::move(target), std::move(before), std::move(after)};
  } catch (...) {
    slot_->value.reset();
    slot_->poisoned = true;
  }
}

std::optional<AuditOverride> SecurityAuditContext::audit_override() const {
  std::lock_guard lock(slot_->mutex);
  if (slot_->poisoned) return std::nullopt;
  return slot_->value;
}

}  // namespace ombrel::audit
