// Comments and links between tasks through the embedded bridge script on the
// stand-in: which pair a payload names, and the links object's ancestors.

#include <gtest/gtest.h>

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
using ViewLinkAnswer = std::pair<Json, std::uint16_t>;

Json view_links_board() {
  Json tasks = Json::array();
  auto add = [&](const char* id, const char* status, std::int64_t created_at = 100) {
    tasks.push_back({{"id", id}, {"status", status}, {"title", std::string("T ") + id}, {"created_at", created_at}});
  };
  for (const char* id : {"A", "B", "C"}) add(id, "todo");
  add("gp", "running");
  add("p-done", "done");
  add("child1", "todo");
  add("arch", "archived");
  add("child2", "todo");
  add("child3", "todo");
  add("cy-a", "todo");
  add("cy-b", "blocked");
  add("leg", "in_progress");
  add("empty", "");
  add("child4", "todo");
  return {{"tasks", tasks},
          {"links", Json::array({{"gp", "p-done"}, {"p-done", "child1"}, {"arch", "child2"}, {"ghost", "child3"},
                                 {"cy-a", "cy-b"}, {"cy-b", "cy-a"}, {"leg", "child4"}, {"empty", "child4"}})}};
}

class KanbanTaskLinks : public ::testing::Test {
 protected:
  KanbanTaskLinks() : fake_(Json{{"kanban", {{"boards", {{"links", view_links_board()}}}}}}) {}

  ViewLinkAnswer ask(Json request) {
    request["board"] = "links";
    KanbanSettings s = api::read_kanban_settings(test::lookup_of(fake_.env()), 1.0);
    KanbanBridge bridge(std::move(s));
    auto r = test::run_sync(run_kanban_bridge(bridge, std::move(request)));
    if (r) return {std::move(*r), 200};
    auto [message, status] = kanban_bridge_error_response(r.error());
    return {Json(message), status};
  }

  Json links_of(const std::string& id) {
    auto [detail, status] = ask({{"op", "detail"}, {"task_id", id}});
    EXPECT_EQ(status, 200) << detail.dump();
    return detail["links"];
  }

  ft::FakeTovrin fake_;
};

TEST_F(KanbanTaskLinks, WhichPairAPayloadNames) {
  struct Case {
    const char* name;
    const char* op;
    Json payload;
    ViewLinkAnswer answer;  // for 200: {"ok", the child's parents}
  };
  const ViewLinkAnswer refused{"kanban bridge failed: bad_request: parent_id and child_id are required", 400};
  const std::vector<Case> cases = {
      {"parent only: the path's task is the child", "link", {{"parent_id", "B"}}, {{true, {"B"}}, 200}},
      {"short keys: the path's task plays no part", "link", {{"parent", "B"}, {"child", "C"}}, {{true, {"B"}}, 200}},
      {"empty and null keys fall through to the path's task", "link",
       {{"parent_id", ""}, {"parent", "C"}, {"child_id", nullptr}}, {{true, {"B", "C"}}, 200}},
      {"unlinking what is linked", "unlink", {{"parent_id", "B"}}, {{true, {"C"}}, 200}},
      {"unlinking what is not linked", "unlink", {{"parent_id", "B"}}, {{false, {"C"}}, 200}},
      {"no parent", "link", {{"child_id", "C"}}, refused},
      {"null payload", "link", nullptr, refused},
      {"a cycle the module refuses", "link", {{"parent_id", "A"}, {"child_id", "C"}},
       {"kanban bridge failed: error: linking A to C would make a cycle", 502}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [value, status] = ask({{"op", c.op}, {"task_id", "A"}, {"payload", c.payload}});
    ASSERT_EQ(status, c.answer.second) << value.dump();
    if (status != 200) {
      EXPECT_EQ(value, c.answer.first);
      continue;
    }
    EXPECT_EQ(value["ok"], c.answer.first[0]);
    EXPECT_EQ(value["links"]["parents"], c.answer.first[1]);
  }
  Json c = links_of("C");
  EXPECT_EQ(c["parents"], Json::array({"B"}));
  EXPECT_EQ(c["children"], Json::array({"A"}));
  EXPECT_EQ(links_of("A")["parents"], Json::array({"C"}));
}

TEST_F(KanbanTaskLinks, AncestorsAndSummaries) {
  struct Case {
    const char* id;
    const char* ready_state;
    Json unfinished;  // [{id, status}]
  };
  const std::vector<Case> cases = {
      {"child1", "blocked_by_parent", Json::array({{{"id", "gp"}, {"status", "running"}}})},
      {"child2", "dependency_clear", Json::array()},
      {"child3", "dependency_clear", Json::array()},
      {"cy-a", "blocked_by_parent",
       Json::array({{{"id", "cy-a"}, {"status", "todo"}}, {{"id", "cy-b"}, {"status", "blocked"}}})},
      {"child4", "blocked_by_parent",
       Json::array({{{"id", "empty"}, {"status", ""}}, {{"id", "leg"}, {"status", "in_progress"}}})},
      {"A", "dependency_clear", Json::array()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Json links = links_of(c.id);
    EXPECT_EQ(links["ready_state"], c.ready_state);
    EXPECT_EQ(links["blocked_by_parent"], std::string(c.ready_state) == "blocked_by_parent");
    EXPECT_EQ(links["unfinished_ancestors"], c.unfinished);
    EXPECT_EQ(links["unfinished_parent_count"], c.unfinished.size());
  }
  Json ghost = links_of("child3");
  EXPECT_EQ(ghost["parents"], Json::array({"ghost"}));
  EXPECT_EQ(ghost["parent_tasks"], Json::array({{{"id", "ghost"}, {"missing", true}, {"dependency_state", "missing"}}}));

  Json four = links_of("child4")["parent_tasks"];
  ASSERT_EQ(four.size(), 2u);
  EXPECT_EQ(four[0]["id"], "empty");
  EXPECT_EQ(four[0]["status"], "unknown");
  EXPECT_EQ(four[0]["dependency_state"], "not_ready");
  EXPECT_EQ(four[1]["status"], "in_progress");
  EXPECT_EQ(four[1]["dependency_state"], "not_ready");
  EXPECT_EQ(four[1]["priority"], 3);
  EXPECT_EQ(four[1]["created_at"], 100);
  EXPECT_EQ(four[1].size(), 10u);

  Json gp = links_of("p-done");
  EXPECT_EQ(gp["children"], Json::array({"child1"}));
  EXPECT_EQ(gp["child_tasks"][0]["dependency_state"], "not_ready");
  EXPECT_EQ(gp["parent_tasks"][0]["dependency_state"], "running");
}

TEST_F(KanbanTaskLinks, Comments) {
  EXPECT_EQ(ask({{"op", "comment"}, {"task_id", "A"}, {"payload", {{"author", ""}, {"body", "first"}}}}),
            ViewLinkAnswer(Json({{"ok", true}}), 200));
  EXPECT_EQ(ask({{"op", "comment"}, {"task_id", "A"}, {"payload", {{"author", "kai"}, {"body", "second"}}}}).second,
            200);
  // The stand-in refuses an empty body; the op passes on the empty text.
  EXPECT_EQ(ask({{"op", "comment"}, {"task_id", "A"}, {"payload", Json::object()}}),
            ViewLinkAnswer(Json("kanban bridge failed: error: comment body is empty"), 502));
  EXPECT_EQ(ask({{"op", "comment"}, {"task_id", "A"}, {"payload", {"x"}}}).second, 502);
  auto [detail, status] = ask({{"op", "detail"}, {"task_id", "A"}});
  ASSERT_EQ(status, 200) << detail.dump();
  ASSERT_EQ(detail["comments"].size(), 2u);
  EXPECT_EQ(detail["comments"][0]["author"], "ombrel");
  EXPECT_EQ(detail["comments"][0]["body"], "first");
  EXPECT_EQ(detail["comments"][1]["author"], "kai");
  EXPECT_EQ(detail["task"]["comment_count"], 2);
}

}  // namespace
}  // namespace ombrel::kanban
