#include "tasks/task_reader.hpp"

#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "json/codec.hpp"

namespace ombrel::tasks {
namespace {

using Json = nlohmann::json;

Json tasks_reader_view() {
  return Json::parse(R"({"id": "t_1", "title": "Fix", "status": "todo", "priority": "low", "tags": ["a"],
                         "created_at": "2026-01-02T03:04:05Z", "updated_at": "2026-01-02T03:04:05Z"})");
}

Json tasks_reader_with(const char* key, Json value) {
  Json v = tasks_reader_view();
  v[key] = std::move(value);
  return v;
}

Json tasks_reader_without(const char* key) {
  Json v = tasks_reader_view();
  v.erase(key);
  return v;
}

TEST(TasksReader, RefusalTexts) {
  struct Case {
    const char* what;
    Json value;
    std::string error;
  } cases[] = {
      {"not an object", Json::array(), "invalid type: sequence, expected struct Task"},
      {"text", Json("x"), "invalid type: string \"x\", expected struct Task"},
      {"first missing in declaration order", Json::object({{"tags", Json::array()}}), "missing field `id`"},
      {"missing status", tasks_reader_without("status"), "missing field `status`"},
      {"missing updated_at", tasks_reader_without("updated_at"), "missing field `updated_at`"},
      {"title a number", tasks_reader_with("title", 3), "invalid type: integer `3`, expected a string"},
      {"tags null", tasks_reader_with("tags", nullptr), "invalid type: null, expected a sequence"},
      {"tag a number", tasks_reader_with("tags", Json::array({"a", 1})), "invalid type: integer `1`, expected a string"},
      {"created_at null", tasks_reader_with("created_at", nullptr),
       "invalid type: null, expected an RFC 3339 formatted date and time string"},
      {"priority a number", tasks_reader_with("priority", 3), "invalid type: integer `3`, expected"},
      {"status case", tasks_reader_with("status", "Scheduled"),
       "unknown variant `Scheduled`, expected one of `triage`, `todo`, `ready`, `schedule`, `scheduled`, `review`, "
       "`running`, `blocked`, `done`, `archived`"},
      {"status in_progress", tasks_reader_with("status", "in_progress"), "unknown variant `in_progress`"},
      {"status failed", tasks_reader_with("status", "failed"), "unknown variant `failed`"},
      {"priority word", tasks_reader_with("priority", "urgent"),
       "unknown variant `urgent`, expected one of `low`, `medium`, `high`, `critical`"},
      {"bad time", tasks_reader_with("updated_at", "2026-13-01T00:00:00Z"), ""},
  };
  for (const auto& c : cases) {
    auto r = task_from_json(c.value);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().starts_with(c.error)) << c.what << ": " << r.error();
  }
}

TEST(TasksReader, AcceptsAndNormalisesNothingBeyondTime) {
  Json v = tasks_reader_view();
  v["title"] = "";
  v["tags"] = Json::array();
  v["status"] = "schedule";
  v["completed_at"] = nullptr;
  v["due_at"] = "2026-01-02T03:04:05+02:00";
  v["description"] = nullptr;
  v["assignee"] = Json::object({{"deep", Json::array({1, 2})}});  // not a field: skipped unread
  v["kanban"] = Json::object({{"id", "t_1"}, {"priority", 5}});
  auto task = task_from_json(v);
  ASSERT_TRUE(task) << task.error();
  EXPECT_EQ(task->title, "");
  EXPECT_TRUE(task->tags.empty());
  EXPECT_EQ(task->status, records::TaskStatus::scheduled);
  EXPECT_FALSE(task->completed_at);
  EXPECT_FALSE(task->description);
  ASSERT_TRUE(task->due_at);
  EXPECT_EQ(core::format_rfc3339(*task->due_at), "2026-01-02T01:04:05Z");
  EXPECT_EQ(task->kanban->get().at("priority"), 5);
  // Written back: "scheduled", every optional as null, kanban kept.
  const Json written = Json::parse(json::to_text(*task));
  EXPECT_EQ(written["status"], "scheduled");
  EXPECT_EQ(written["completed_at"], nullptr);
  EXPECT_FALSE(written.contains("assignee"));
  EXPECT_EQ(written["kanban"], v["kanban"]);

  EXPECT_FALSE(task_from_json(tasks_reader_view())->completed_at) << "a missing completed_at is none too";
}

TEST(TasksReader, WrittenNames) {
  using S = records::TaskStatus;
  using P = records::TaskPriority;
  const std::pair<S, const char*> statuses[] = {{S::triage, "triage"},   {S::todo, "todo"},       {S::ready, "ready"},
                                                {S::scheduled, "scheduled"}, {S::review, "review"}, {S::running, "running"},
                                                {S::blocked, "blocked"}, {S::done, "done"},       {S::archived, "archived"}};
  for (auto [s, name] : statuses) EXPECT_EQ(task_status_name(s), name);
  const std::pair<P, const char*> priorities[] = {{P::low, "low"}, {P::medium, "medium"}, {P::high, "high"},
                                                  {P::critical, "critical"}};
  for (auto [p, name] : priorities) EXPECT_EQ(task_priority_name(p), name);
}

TEST(TasksReader, DetailReplyTable) {
  const Json view = tasks_reader_view();
  struct Case {
    const char* what;
    Json reply;
    const char* error;  // nullptr: reads
  } cases[] = {
      {"task only", Json::object({{"task", view}}), nullptr},
      {"ombrel_task wins", Json::object({{"ombrel_task", view}, {"task", 1}}), nullptr},
      {"ombrel_task null", Json::object({{"ombrel_task", nullptr}, {"task", view}}), "task metadata is invalid"},
      {"unreadable view", Json::object({{"task", tasks_reader_without("id")}}), "task metadata is invalid"},
      {"a list", Json::array({view}), "task metadata is missing"},
      {"a text", Json("t_1"), "task metadata is missing"},
      {"empty object", Json::object(), "task metadata is missing"},
  };
  for (const auto& c : cases) {
    auto r = task_from_detail_reply(c.reply);
    if (c.error == nullptr) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message;
      EXPECT_EQ(r->id, "t_1") << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().code, core::ErrorCode::upstream) << c.what;
      EXPECT_EQ(r.error().message, c.error) << c.what;
    }
  }
}

}  // namespace
}  // namespace ombrel::tasks
