#pragma once

// What the security audit records of a task change: the task it touched as
// "kanban-task:<id>" and a metadata record of its state before and after.
// The audit layer turns each record into a digest, so the ledger holds no
// task text, only a fingerprint of each state.

#include <optional>
#include <string>
#include <string_view>

#include "audit/context.hpp"
#include "audit/middleware.hpp"
#include "records/work/tasks.hpp"

namespace ombrel::tasks {

inline constexpr std::string_view kInvalidAuditObjectId = "invalid-object-id";
inline constexpr std::string_view kKanbanTaskAuditPrefix = "kanban-task:";

// The audit layer's own rule for the ids it records.
using audit::is_audit_object_id;
// `id` when it passes is_audit_object_id, else "invalid-object-id".
std::string audit_object_id(std::string_view id);

// The task's state as the audit sees it (`present` true). An agent id that
// is not a valid object id is left out, not replaced.
audit::KanbanTaskMetadata kanban_task_audit_metadata(const records::Task& task);

// Stores the target and the two states in the request's audit context,
// replacing what an earlier call stored. With a before task and no after
// task (an archiving) the after state is an absence record carrying `task_id`
// (the route's id, not the task's).
void kanban_task_audit_target(const audit::SecurityAuditContext& context, const std::optional<records::Task>& before,
                              const std::optional<records::Task>& after, std::string_view task_id);

}  // namespace ombrel::tasks
