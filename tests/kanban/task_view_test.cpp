// The task view and the task's detail and log, built by the embedded bridge
// script on the stand-in's interpreter against real SQLite boards, through
// the real runner.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/settings/kanban_settings.hpp"
#include "kanban/bridge/bridge.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"

namespace ombrel::kanban {
namespace {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;
using ViewAnswer = std::pair<Json, std::uint16_t>;

constexpr std::int64_t kViewNewYear = 1767225600;  // 2026-01-01T00:00:00Z
constexpr const char* kViewFailedWarning =
    "Legacy task status 'failed' is not canonical; Ombrel displays it as 'blocked'. Inspect Tovrin task runs and "
    "diagnostics before changing it.";

Json view_task(const std::string& id, Json fields = Json::object()) {
  fields["id"] = id;
  return fields;
}

Json view_board() {
  Json tasks = Json::array({
      view_task("s-failed", {{"status", "failed"}}),
      view_task("s-schedule", {{"status", "schedule"}}),
      view_task("s-cancelled", {{"status", "cancelled"}}),
      view_task("s-blocked", {{"status", "blocked"}}),
      view_task("s-odd", {{"status", "weird"}}),
      view_task("c-zero", {{"created_at", 0}}),
      view_task("c-date", {{"created_at", kViewNewYear}}),
      view_task("c-frac", {{"created_at", kViewNewYear + 0.9}}),
      view_task("u-done", {{"created_at", kViewNewYear}, {"started_at", kViewNewYear + 3600}, {"completed_at", kViewNewYear + 7200}}),
      view_task("u-started", {{"created_at", kViewNewYear}, {"started_at", kViewNewYear + 3600}}),
      view_task("u-event", {{"created_at", kViewNewYear}, {"completed_at", kViewNewYear + 7200}}),
      view_task("tr-tie"),
      view_task("tr-object"),
      view_task("lc-kept", {{"lifecycle_state", "custom_state"}}),
      view_task("lc-replaced", {{"lifecycle_state", "custom_state"}}),
      view_task("b-event", {{"status", "blocked"}}),
      view_task("b-run", {{"status", "blocked"}}),
      view_task("b-summary", {{"status", "blocked"}}),
      view_task("b-body", {{"status", "blocked"}, {"body", "Blocker: the vendor\nContext: slow\nAsk: approve the budget"}}),
      view_task("b-parent", {{"status", "blocked"}}),
      view_task("b-par", {{"status", "todo"}, {"title", "Build API"}}),
      view_task("b-ci", {{"status", "blocked"}}),
      view_task("l-big"),
      view_task("l-none"),
  });
  for (int p : {12, 9, 8, 5, 4, 3, 2, 0, -1}) tasks.push_back(view_task("p" + std::to_string(p), {{"priority", p}}));
  Json events = Json::array({
      {{"task_id", "u-event"}, {"kind", "edited"}, {"created_at", kViewNewYear + 9000}},
      // Same time: the higher id wins; a newer non-transition kind is ignored.
      {{"task_id", "tr-tie"}, {"kind", "blocked"}, {"created_at", 100}, {"payload", {{"reason", "first"}}}},
      {{"task_id", "tr-tie"}, {"kind", "claimed"}, {"created_at", 100}, {"payload", "plain words, not JSON"}},
      {{"task_id", "tr-tie"}, {"kind", "edited"}, {"created_at", 500}},
      {{"task_id", "tr-object"}, {"kind", "review_requested"}, {"created_at", 100}, {"payload", {{"by", "qa"}}}},
      {{"task_id", "lc-replaced"}, {"kind", "validation_started"}, {"created_at", 100}},
      {{"task_id", "b-event"}, {"kind", "blocked"}, {"created_at", 100}, {"payload", {{"reason", "initial_status"}}}},
      {{"task_id", "b-event"}, {"kind", "note"}, {"created_at", 90}, {"payload", {{"reason", "Waiting for the DNS change"}}}},
      {{"task_id", "b-ci"}, {"kind", "blocked"}, {"created_at", 100}, {"payload", {{"reason", "Jenkins PR build failed"}}}},
  });
  Json runs = Json::array({
      {{"task_id", "b-run"}, {"ended_at", 50}, {"summary", "failed"}, {"error", "OOM at step 3"}},
      {{"task_id", "b-run"}, {"ended_at", nullptr}, {"summary", "still running"}},
  });
  return {{"tasks", tasks},
          {"events", events},
          {"runs", runs},
          {"links", Json::array({Json::array({"b-par", "b-parent"})})},
          {"summaries", {{"b-summary", "Requires VPN access"}, {"tr-tie", "All tests green"}}},
          {"logs", {{"l-big", std::string(50000, 'a') + std::string(100000, 'z')}}}};
}

class KanbanTaskView : public ::testing::Test {
 protected:
  KanbanTaskView() : fake_(Json{{"kanban", {{"boards", {{"view", view_board()}}}}}}) {}

  ViewAnswer ask(Json request) {
    KanbanSettings s = api::read_kanban_settings(test::lookup_of(fake_.env()), 1.0);
    KanbanBridge bridge(std::move(s));
    auto r = test::run_sync(run_kanban_bridge(bridge, std::move(request)));
    if (r) return {std::move(*r), 200};
    auto [message, status] = kanban_bridge_error_response(r.error());
    return {Json(message), status};
  }

  std::map<std::string, Json> cards() {
    auto [list, status] = ask({{"op", "list_tasks"}, {"board", "view"}});
    EXPECT_EQ(status, 200) << list.dump();
    std::map<std::string, Json> out;
    for (const auto& card : list) out[card["id"].get<std::string>()] = card;
    return out;
  }

  ft::FakeTovrin fake_;
};

TEST_F(KanbanTaskView, StatusesAndTheirLegacyKeys) {
  auto all = cards();
  struct Case {
    const char* id;
    Json status;
    Json legacy;   // null: no legacy key
    Json warning;  // null: no warning key
    Json blockers;
  };
  const std::vector<Case> cases = {
      {"s-failed", "blocked", "failed", kViewFailedWarning, kViewFailedWarning},
      {"s-schedule", "scheduled", "schedule", nullptr, nullptr},
      {"s-cancelled", "archived", "cancelled", nullptr, nullptr},
      {"s-blocked", "blocked", nullptr, nullptr, "Blocked \u2014 no reason recorded"},
      {"s-odd", "weird", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const Json& card = all.at(c.id);
    EXPECT_EQ(card["status"], c.status);
    EXPECT_EQ(card["blockers"], c.blockers);
    EXPECT_EQ(card["kanban"].value("legacy_task_status", Json()), c.legacy);
    if (std::string(c.id) == "s-cancelled") {
      EXPECT_EQ(card["kanban"]["compatibility_warning"],
                "Legacy task status 'cancelled' is not canonical; Ombrel displays it as 'archived'. Inspect Tovrin "
                "task runs and diagnostics before changing it.");
    } else {
      EXPECT_EQ(card["kanban"].value("compatibility_warning", Json()), c.warning);
    }
  }
  // The seventeen keys, the fixed ones included.
  const Json& card = all.at("s-odd");
  EXPECT_EQ(card.size(), 17u);
  EXPECT_EQ(card["tags"], Json::array({"tovrin-kanban"}));
  EXPECT_EQ(card["source"], "Tovrin Kanban");
  for (const char* key : {"session_id", "notion_url", "due_at"}) EXPECT_TRUE(card[key].is_null()) << key;
}

TEST_F(KanbanTaskView, PrioritiesAndTimes) {
  auto all = cards();
  const std::vector<std::pair<int, const char*>> words = {{12, "critical"}, {9, "critical"}, {8, "high"},
                                                          {5, "high"},      {4, "medium"},   {3, "medium"},
                                                          {2, "low"},       {0, "low"},      {-1, "low"}};
  for (const auto& [priority, word] : words) {
    EXPECT_EQ(all.at("p" + std::to_string(priority))["priority"], word) << priority;
  }
  struct Times {
    const char* id;
    Json created;
    Json updated;
    Json completed;
  };
  const std::vector<Times> times = {
      {"c-zero", nullptr, nullptr, nullptr},
      {"c-date", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", nullptr},
      {"c-frac", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", nullptr},
      {"u-done", "2026-01-01T00:00:00Z", "2026-01-01T02:00:00Z", "2026-01-01T02:00:00Z"},
      {"u-started", "2026-01-01T00:00:00Z", "2026-01-01T01:00:00Z", nullptr},
      // The board's newest event comes before the task's own times.
      {"u-event", "2026-01-01T00:00:00Z", "2026-01-01T02:30:00Z", "2026-01-01T02:00:00Z"},
  };
  for (const auto& t : times) {
    SCOPED_TRACE(t.id);
    const Json& card = all.at(t.id);
    EXPECT_EQ(card["created_at"], t.created);
    EXPECT_EQ(card["updated_at"], t.updated);
    EXPECT_EQ(card["completed_at"], t.completed);
  }
  // Without an updated-at time (detail), the task's own times decide.
  auto [detail, status] = ask({{"op", "detail"}, {"board", "view"}, {"task_id", "u-event"}});
  ASSERT_EQ(status, 200) << detail.dump();
  EXPECT_EQ(detail["ombrel_task"]["updated_at"], "2026-01-01T02:00:00Z");
}

TEST_F(KanbanTaskView, TransitionsLifecycleAndBlockerText) {
  auto all = cards();
  const Json tie = all.at("tr-tie")["kanban"]["latest_transition"];
  EXPECT_EQ(tie["kind"], "claimed");
  EXPECT_EQ(tie["payload"], "plain words, not JSON");
  EXPECT_EQ(tie["created_at"], 100);
  EXPECT_TRUE(tie["run_id"].is_null());
  EXPECT_EQ(all.at("tr-object")["kanban"]["latest_transition"]["payload"], Json({{"by", "qa"}}));
  EXPECT_TRUE(all.at("s-odd")["kanban"]["latest_transition"].is_null());

  EXPECT_EQ(all.at("lc-kept")["kanban"]["lifecycle_state"], "custom_state");
  EXPECT_EQ(all.at("lc-replaced")["kanban"]["lifecycle_state"], "validation_pending");
  EXPECT_TRUE(all.at("s-odd")["kanban"]["lifecycle_state"].is_null());
  EXPECT_EQ(all.at("b-ci")["kanban"]["lifecycle_state"], "validation_failed");
  EXPECT_EQ(all.at("b-event")["kanban"]["lifecycle_state"], "human_blocked");

  const std::vector<std::pair<const char*, const char*>> blockers = {
      {"b-event", "Waiting for the DNS change"},
      {"b-run", "OOM at step 3"},
      {"b-summary", "Requires VPN access"},
      {"b-body", "approve the budget"},
      {"b-parent", "Blocked by parent task: Build API (todo)"},
      {"b-ci", "Jenkins PR build failed"},
  };
  for (const auto& [id, text] : blockers) EXPECT_EQ(all.at(id)["blockers"], text) << id;

  // The kanban object's derived fields.
  const Json& parent_view = all.at("b-parent")["kanban"];
  EXPECT_EQ(parent_view["link_counts"], Json({{"parents", 1}, {"children", 0}}));
  EXPECT_EQ(parent_view["links"]["ready_state"], "blocked_by_parent");
  EXPECT_EQ(all.at("b-summary")["kanban"]["latest_summary"], "Requires VPN access");
  EXPECT_TRUE(all.at("s-odd")["kanban"]["latest_summary"].is_null());
  EXPECT_TRUE(all.at("s-odd")["kanban"]["age"].is_number_integer());
  EXPECT_EQ(all.at("s-odd")["kanban"]["comment_count"], 0);
  for (const char* field : {"last_worker_pid", "recovery_owner", "next_retry_at"}) {
    EXPECT_TRUE(all.at("s-odd")["kanban"].contains(field)) << field;
  }
}

TEST_F(KanbanTaskView, DetailOfATask) {
  auto [detail, status] = ask({{"op", "detail"}, {"board", "view"}, {"task_id", "b-run"}});
  ASSERT_EQ(status, 200) << detail.dump();
  EXPECT_EQ(detail["task"]["id"], "b-run");
  EXPECT_EQ(detail["ombrel_task"]["blockers"], "OOM at step 3");
  // The two views are built one after the other, so a second can tick
  // between them: their ages may differ by one, everything else is equal.
  Json kanban = detail["ombrel_task"]["kanban"];
  Json task = detail["task"];
  const auto age_gap = kanban["age"].get<std::int64_t>() - task["age"].get<std::int64_t>();
  EXPECT_TRUE(age_gap == 0 || age_gap == 1) << age_gap;
  kanban.erase("age");
  task.erase("age");
  EXPECT_EQ(kanban, task);
  ASSERT_EQ(detail["runs"].size(), 2u);
  EXPECT_EQ(detail["runs"][0]["error"], "OOM at step 3");
  EXPECT_EQ(detail["links"], detail["task"]["links"]);
  EXPECT_TRUE(detail["comments"].is_array());
  EXPECT_TRUE(detail["events"].is_array());

  EXPECT_EQ(ask({{"op", "detail"}, {"board", "view"}, {"task_id", "nope"}}),
            ViewAnswer(Json("kanban bridge failed: not_found: task nope not found"), 404));
}

TEST_F(KanbanTaskView, WorkerLog) {
  auto [big, status] = ask({{"op", "log"}, {"board", "view"}, {"task_id", "l-big"}});
  ASSERT_EQ(status, 200) << big.dump();
  const Json& log = big["worker_log"];
  EXPECT_EQ(log["available"], true);
  EXPECT_EQ(log["exists"], true);
  EXPECT_EQ(log["size_bytes"], 150000);
  EXPECT_EQ(log["truncated"], true);
  EXPECT_EQ(log["content"], std::string(100000, 'z'));
  EXPECT_EQ(log["task_id"], "l-big");
  for (const char* key : {"events", "comments", "runs"}) EXPECT_TRUE(big[key].is_array()) << key;

  auto [tail, tail_status] = ask({{"op", "log"}, {"board", "view"}, {"task_id", "l-big"}, {"tail", "150000"}});
  ASSERT_EQ(tail_status, 200) << tail.dump();
  EXPECT_EQ(tail["worker_log"]["truncated"], false);
  EXPECT_EQ(tail["worker_log"]["content"].get<std::string>().size(), 150000u);

  auto [none, none_status] = ask({{"op", "log"}, {"board", "view"}, {"task_id", "l-none"}});
  ASSERT_EQ(none_status, 200) << none.dump();
  EXPECT_EQ(none["worker_log"]["exists"], false);
  EXPECT_EQ(none["worker_log"]["size_bytes"], 0);
  EXPECT_EQ(none["worker_log"]["content"], "");
  EXPECT_EQ(none["worker_log"]["truncated"], false);

  EXPECT_EQ(ask({{"op", "log"}, {"board", "view"}, {"task_id", "l-none"}, {"tail", "lots"}}).second, 502);
  EXPECT_EQ(ask({{"op", "log"}, {"board", "view"}, {"task_id", "nope"}}).second, 404);

  ft::set_rules(fake_.home(), Json::array({{{"surface", "module"},
                                            {"match", {{"module", "tovrin_cli.kanban_db"}, {"event", "import"}}},
                                            {"do", {{"missing_attrs", {"read_worker_log", "worker_log_path"}}}}}}));
  auto [off, off_status] = ask({{"op", "log"}, {"board", "view"}, {"task_id", "l-big"}});
  ASSERT_EQ(off_status, 200) << off.dump();
  EXPECT_EQ(off["worker_log"], Json({{"available", false}, {"reason", "Tovrin worker log helpers unavailable"}}));
  EXPECT_TRUE(off["events"].is_array());
}

}  // namespace
}  // namespace ombrel::kanban
