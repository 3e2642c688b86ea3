#include "tasks/task_audit.hpp"

#include <utility>

#include "tasks/task_reader.hpp"

namespace ombrel::tasks {

std::string audit_object_id(std::string_view id) {
  return std::string(is_audit_object_id(id) ? id : kInvalidAuditObjectId);
}

audit::KanbanTaskMetadata kanban_task_audit_metadata(const records::Task& task) {
  audit::KanbanTaskMetadata m;
  m.object_id = audit_object_id(task.id);
  m.present = true;
  m.status = std::string(task_status_name(task.status));
  m.priority = std::string(task_priority_name(task.priority));
  if (task.agent_id && is_audit_object_id(*task.agent_id)) m.assigned_agent_id = *task.agent_id;
  m.created_at = task.created_at;
  m.updated_at = task.updated_at;
  m.completed_at = task.completed_at;
  m.due_at = task.due_at;
  return m;
}

void kanban_task_audit_target(const audit::SecurityAuditContext& context, const std::optional<records::Task>& before,
                              const std::optional<records::Task>& after, std::string_view task_id) {
  std::string id = audit_object_id(task_id);
  std::string target = std::string(kKanbanTaskAuditPrefix) + id;
  std::optional<audit::AuditObjectMetadata> before_record;
  if (before) before_record = kanban_task_audit_metadata(*before);
  std::optional<audit::AuditObjectMetadata> after_record;
  if (after) {
    after_record = kanban_task_audit_metadata(*after);
  } else if (before) {
    audit::KanbanTaskMetadata absent;
    absent.object_id = std::move(id);
    absent.present = false;
    after_record = std::move(absent);
  }
  context.set_audit_override(std::move(target), std::move(before_record), std::move(after_record));
}

}  // namespace ombrel::tasks
