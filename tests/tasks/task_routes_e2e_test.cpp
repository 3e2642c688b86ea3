// The task routes end to end: the real bridge script on the stand-in's
// interpreter against a real SQLite board, through the real runner, each
// answer read back as a Task and checked against the board's row.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/settings/kanban_settings.hpp"
#include "core/sqlite.hpp"
#include "core/time/time.hpp"
#include "http/routing/router.hpp"
#include "kanban/bridge/bridge.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "tasks/task_reader.hpp"
#include "tasks/task_routes.hpp"

namespace ombrel::tasks {
namespace {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;

constexpr std::int64_t kTasksE2eNewYear = 1767225600;  // 2026-01-01T00:00:00Z

// Three older tasks whose board order (created_at ascending) differs from
// both newest-first and its plain reverse.
Json tasks_e2e_board() {
  Json tasks = Json::array({
      {{"id", "old-a"}, {"title", "Old A"}, {"created_at", kTasksE2eNewYear}, {"completed_at", kTasksE2eNewYear + 7200},
       {"status", "done"}},
      {{"id", "old-b"}, {"title", "Old B"}, {"created_at", kTasksE2eNewYear + 60}},
      {{"id", "old-c"}, {"title", "Old C"}, {"created_at", kTasksE2eNewYear + 120}},
  });
  return {{"kanban", {{"boards", {{"e2e", {{"tasks", tasks}}}}}}}};
}

struct TasksE2eAnswer {
  std::uint16_t status = 0;
  Json body;
};

// One row of the board's tasks table, every value as text (null stays null).
using TasksE2eRow = std::map<std::string, std::optional<std::string>>;

class TasksE2e : public ::testing::Test {
 protected:
  TasksE2e() : fake_(tasks_e2e_board()) {
    kanban::KanbanSettings settings = ombrel::api::read_kanban_settings(test::lookup_of(fake_.env()), 1.0);
    register_task_routes(router_, std::make_shared<kanban::KanbanBridge>(std::move(settings)));
  }

  TasksE2eAnswer call(const std::string& method, const std::string& target, std::optional<Json> body = std::nullopt) {
    http::Request request(method, target);
    if (body) {
      request.headers.set("content-type", "application/json");
      request.body = body->dump();
    }
    http::Reply reply = test::run_sync(router_.handle(request));
    std::string text(reply.buffered_body());
    Json value = text.empty() ? Json() : Json::parse(text, nullptr, false);
    return {reply.status, value.is_discarded() ? Json(text) : value};
  }

  std::optional<TasksE2eRow> row(const std::string& id) const {
    auto path = fake_.home().tovrin_home / "kanban" / "boards" / "e2e" / "kanban.db";
    auto db = core::SqliteDb::open(path.string(), core::kSqliteOpenReadOnly);
    EXPECT_TRUE(db) << db.error().message;
    if (!db) return std::nullopt;
    static const std::vector<std::string> kColumns = {"title",    "body",   "status",     "priority",
                                                      "assignee", "tenant", "created_at", "block_reason"};
    std::string select;
    for (const auto& c : kColumns) select += (select.empty() ? "" : ", ") + ("CAST(" + c + " AS TEXT)");
    auto statement = db->prepare("SELECT " + select + " FROM tasks WHERE id = ?");
    EXPECT_TRUE(statement) << statement.error().message;
    EXPECT_TRUE(statement->bind_text(1, id));
    auto step = statement->step();
    if (!step || !*step) return std::nullopt;
    TasksE2eRow out;
    for (std::size_t i = 0; i < kColumns.size(); ++i) out[kColumns[i]] = *statement->column_text_or_null(static_cast<int>(i));
    return out;
  }

  // Reads `value` as a Task and checks it against the board's row of the same id.
  records::Task expect_matches_row(const Json& value) {
    auto task = task_from_json(value);
    EXPECT_TRUE(task) << (task ? "" : task.error()) << "\n" << value.dump();
    if (!task) return {};
    auto stored = row(task->id);
    EXPECT_TRUE(stored) << "no row for " << task->id;
    if (!stored) return *task;
    const TasksE2eRow& r = *stored;
    EXPECT_EQ(r.at("title"), task->title);
    EXPECT_EQ(r.at("body"), task->description);
    EXPECT_EQ(r.at("assignee"), task->agent_id);
    EXPECT_EQ(r.at("tenant"), task->department);
    EXPECT_EQ(r.at("status"), std::string(task_status_name(task->status)));
    EXPECT_EQ(task_priority_name(task->priority), tasks_e2e_priority_word(std::stoi(r.at("priority").value_or("0"))));
    const auto created = std::chrono::sys_seconds(std::chrono::seconds(std::stoll(r.at("created_at").value_or("0"))));
    EXPECT_EQ(task->created_at, core::DateTime{created});
    return *task;
  }

  static std::string tasks_e2e_priority_word(int stored) {
    if (stored >= 9) return "critical";
    if (stored >= 5) return "high";
    if (stored >= 3) return "medium";
    return "low";
  }

  ft::FakeTovrin fake_;
  http::Router router_;
};

TEST_F(TasksE2e, CreateAnswersTheStoredTaskAndTheListShowsItNewestFirst) {
  auto plain = call("POST", "/api/tasks?board=e2e", Json{{"title", "Write the runbook"}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  records::Task first = expect_matches_row(plain.body);
  EXPECT_EQ(first.title, "Write the runbook");
  EXPECT_EQ(first.status, records::TaskStatus::ready);
  EXPECT_EQ(first.priority, records::TaskPriority::medium);

  auto scheduled = call("POST", "/api/tasks?board=e2e",
                        Json{{"title", "Rotate keys"}, {"description", "Quarterly"}, {"status", "schedule"},
                             {"priority", "critical"}, {"department", "ops"}});
  ASSERT_EQ(scheduled.status, 200) << scheduled.body;
  records::Task second = expect_matches_row(scheduled.body);
  EXPECT_EQ(second.status, records::TaskStatus::scheduled);
  EXPECT_EQ(second.priority, records::TaskPriority::critical);
  EXPECT_EQ(row(second.id)->at("priority"), "9");
  EXPECT_EQ(second.description, "Quarterly");
  EXPECT_EQ(second.department, "ops");

  auto listed = call("GET", "/api/tasks?board=e2e");
  ASSERT_EQ(listed.status, 200) << listed.body;
  ASSERT_TRUE(listed.body.is_array()) << listed.body;
  std::vector<std::string> ids;
  std::optional<core::DateTime> previous;
  for (const Json& element : listed.body) {
    records::Task task = expect_matches_row(element);
    if (previous) EXPECT_LE(task.updated_at, *previous) << task.id;
    previous = task.updated_at;
    ids.push_back(task.id);
  }
  ASSERT_EQ(ids.size(), 5u) << listed.body;
  // The two new tasks lead (created this second, in either order); the older
  // ones follow by their newest time: old-a's completion, then old-c, old-b.
  std::vector<std::string> leading(ids.begin(), ids.begin() + 2);
  std::sort(leading.begin(), leading.end());
  std::vector<std::string> created = {first.id, second.id};
  std::sort(created.begin(), created.end());
  EXPECT_EQ(leading, created) << listed.body;
  EXPECT_EQ(std::vector<std::string>(ids.begin() + 2, ids.end()), (std::vector<std::string>{"old-a", "old-c", "old-b"}));
}

TEST_F(TasksE2e, PatchChangesTheRowAndAnswersTheNewTask) {
  auto renamed = call("PATCH", "/api/tasks/old-b?board=e2e", Json{{"title", "Old B, renamed"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  records::Task task = expect_matches_row(renamed.body);
  EXPECT_EQ(task.id, "old-b");
  EXPECT_EQ(task.title, "Old B, renamed");
  EXPECT_EQ(row("old-b")->at("title"), "Old B, renamed");

  auto blocked = call("PATCH", "/api/tasks/old-b?board=e2e",
                      Json{{"status", "blocked"}, {"blockers", "Waiting for the vendor"}, {"priority", "high"}});
  ASSERT_EQ(blocked.status, 200) << blocked.body;
  task = expect_matches_row(blocked.body);
  EXPECT_EQ(task.status, records::TaskStatus::blocked);
  EXPECT_EQ(task.priority, records::TaskPriority::high);
  EXPECT_EQ(task.blockers, "Waiting for the vendor");
  EXPECT_EQ(task.title, "Old B, renamed");
  const TasksE2eRow stored = *row("old-b");
  EXPECT_EQ(stored.at("status"), "blocked");
  EXPECT_EQ(stored.at("block_reason"), "Waiting for the vendor");
  EXPECT_EQ(stored.at("priority"), "5");

  // The list shows the same change.
  auto listed = call("GET", "/api/tasks?board=e2e");
  ASSERT_EQ(listed.status, 200) << listed.body;
  bool seen = false;
  for (const Json& element : listed.body) {
    if (element["id"] != "old-b") continue;
    seen = true;
    EXPECT_EQ(element["status"], "blocked");
    EXPECT_EQ(element["blockers"], "Waiting for the vendor");
  }
  EXPECT_TRUE(seen) << listed.body;

  // A blocked status without a reason is refused and leaves the row alone.
  auto no_reason = call("PATCH", "/api/tasks/old-c?board=e2e", Json{{"status", "blocked"}});
  EXPECT_EQ(no_reason.status / 100, 4) << no_reason.body;
  EXPECT_EQ(row("old-c")->at("status"), "todo");
}

TEST_F(TasksE2e, UnknownIdOnPatchIsNotFoundAndStoresNothing) {
  auto missing = call("PATCH", "/api/tasks/nope?board=e2e", Json{{"title", "x"}});
  EXPECT_EQ(missing.status, 404) << missing.body;
  EXPECT_FALSE(row("nope"));
  auto listed = call("GET", "/api/tasks?board=e2e");
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body.size(), 3u);
}

TEST_F(TasksE2e, DeleteArchivesTheTaskAndTheListDropsIt) {
  auto deleted = call("DELETE", "/api/tasks/old-c?board=e2e");
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(row("old-c")->at("status"), "archived");

  auto listed = call("GET", "/api/tasks?board=e2e");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::vector<std::string> ids;
  for (const Json& element : listed.body) ids.push_back(expect_matches_row(element).id);
  EXPECT_EQ(ids, (std::vector<std::string>{"old-a", "old-b"}));
}

}  // namespace
}  // namespace ombrel::tasks
