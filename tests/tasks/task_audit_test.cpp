#include "tasks/task_audit.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

namespace ombrel::tasks {
namespace {

core::DateTime tasks_audit_time(const char* text) { return *core::parse_rfc3339(text); }

records::Task tasks_audit_task(std::string id) {
  records::Task t;
  t.id = std::move(id);
  t.title = "secret title";
  t.description = "secret body";
  t.status = records::TaskStatus::scheduled;
  t.priority = records::TaskPriority::high;
  t.agent_id = "agent-1";
  t.created_at = tasks_audit_time("2026-01-02T03:04:05Z");
  t.updated_at = tasks_audit_time("2026-01-02T03:04:05.5Z");
  t.due_at = tasks_audit_time("2026-03-01T10:00:00+02:00");
  return t;
}

TEST(TasksAudit, ObjectIdRule) {
  const std::string allowed =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-.:@_" + std::string(61, 'x');
  ASSERT_EQ(allowed.size(), 128u);
  const std::pair<std::string, bool> cases[] = {
      {"t_42", true},        {allowed, true},     {allowed + "x", false}, {"a/b", false}, {"a b", false},
      {"t\xC3\xA9", false},  {"", false},         {"a\tb", false},        {"a%2Fb", false},
  };
  for (const auto& [id, ok] : cases) {
    EXPECT_EQ(is_audit_object_id(id), ok) << id;
    EXPECT_EQ(audit_object_id(id), ok ? id : "invalid-object-id") << id;
  }
}

TEST(TasksAudit, TargetAndRecords) {
  const records::Task before = tasks_audit_task("t_42");
  records::Task after = before;
  after.status = records::TaskStatus::done;
  after.completed_at = tasks_audit_time("2026-01-03T00:00:00Z");

  audit::SecurityAuditContext context;
  // Update: both states; an invalid agent id is dropped, not replaced.
  records::Task odd_agent = before;
  odd_agent.agent_id = "agent one";
  kanban_task_audit_target(context, odd_agent, after, "t_42");
  auto entry = context.audit_override();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->target, "kanban-task:t_42");
  const auto& b = std::get<audit::KanbanTaskMetadata>(*entry->before);
  EXPECT_EQ(b.object_id, "t_42");
  EXPECT_FALSE(b.assigned_agent_id);
  const auto& a = std::get<audit::KanbanTaskMetadata>(*entry->after);
  EXPECT_EQ(a.status, "done");
  EXPECT_EQ(a.assigned_agent_id, "agent-1");
  EXPECT_TRUE(a.completed_at);
  // No free text of the task reaches the audit.
  const std::string dumped = audit::audit_object_json(*entry->after).dump();
  EXPECT_EQ(dumped.find("secret"), std::string::npos) << dumped;

  // Archive: the before state and an absence record naming the route's id;
  // the second call replaced the first.
  kanban_task_audit_target(context, tasks_audit_task("t/other"), std::nullopt, "route-id");
  entry = context.audit_override();
  EXPECT_EQ(entry->target, "kanban-task:route-id");
  EXPECT_EQ(std::get<audit::KanbanTaskMetadata>(*entry->before).object_id, "invalid-object-id");
  EXPECT_EQ(audit::audit_object_json(*entry->after),
            nlohmann::json::parse(R"({"schema":"kanban-task-metadata/v1","object_id":"route-id","present":false})"));

  // Create: no before state. An id that breaks the rule is replaced.
  kanban_task_audit_target(context, std::nullopt, after, std::string(129, 'a'));
  entry = context.audit_override();
  EXPECT_EQ(entry->target, "kanban-task:invalid-object-id");
  EXPECT_FALSE(entry->before);
  EXPECT_TRUE(entry->after);

  kanban_task_audit_target(context, std::nullopt, std::nullopt, "t_1");
  entry = context.audit_override();
  EXPECT_FALSE(entry->before);
  EXPECT_FALSE(entry->after);
}

// The digests were computed apart from this code, with Python's hashlib over
// json.dumps(record, sort_keys=True, separators=(",", ":")).
TEST(TasksAudit, GoldenDigests) {
  auto metadata = kanban_task_audit_metadata(tasks_audit_task("t_42"));
  EXPECT_EQ(audit::audit_object_digest(audit::AuditObjectMetadata(metadata))->value(),
            "sha256:91c3af9713ceabc91fba6528eb672e11913dc4068bc7c34bc5646563026fd78b");
  audit::SecurityAuditContext context;
  kanban_task_audit_target(context, tasks_audit_task("t_42"), std::nullopt, "t_42");
  EXPECT_EQ(audit::audit_object_digest(context.audit_override()->after)->value(),
            "sha256:8351133b884a9c43dea9607f2fcb01a69038fbc9e34be98ccf3d4d2bd7f2030d");
}

}  // namespace
}  // namespace ombrel::tasks
