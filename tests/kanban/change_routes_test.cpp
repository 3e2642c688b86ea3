// The task-change and specification routes, called in process through their
// router, running the real bridge script on the stand-in's interpreter
// against real SQLite boards, the stand-in's specifier and its model client.

#include "api/settings/kanban_settings.hpp"
#include "kanban/change_routes.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sqlite.hpp"
#include "http/routing/router.hpp"
#include "kanban/bridge/bridge.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"

namespace ombrel::kanban {
namespace {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;
using ChangesAnswer = std::pair<std::uint16_t, Json>;

constexpr const char* kChangesModule = "tovrin_cli.kanban_db";
constexpr const char* kChangesSpecifier = "tovrin_cli.kanban_specify";
constexpr const char* kChangesAuxiliary = "agent.auxiliary_client";

Json changes_board_spec() {
  const Json ops = {{"tasks", Json::array({{{"id", "a"}},
                                           {{"id", "b"}},
                                           {{"id", "r1"}, {"status", "running"}, {"claim_lock", "w1"}},
                                           {{"id", "t1"}, {"title", "Fix login"}, {"status", "triage"}}})}};
  return {{"kanban", {{"boards", {{"ops", ops}, {"default", {{"tasks", Json::array({{{"id", "d1"}}})}}}}}}}};
}

class ChangesRoutes : public ::testing::Test {
 protected:
  ChangesRoutes() : fake_(changes_board_spec()) {
    KanbanSettings settings = api::read_kanban_settings(test::lookup_of(fake_.env()), 1.0);
    register_kanban_change_routes(router_, std::make_shared<KanbanBridge>(std::move(settings)));
  }

  ChangesAnswer post(const std::string& target, const std::string& body,
                     std::optional<std::string> content_type = "application/json") {
    http::Request request("POST", target);
    if (content_type) request.headers.add("content-type", *content_type);
    request.body = body;
    http::Reply reply = test::run_sync(router_.handle(request));
    std::string text(reply.buffered_body());
    Json value = Json::parse(text, nullptr, false);
    return {reply.status, value.is_discarded() ? Json(text) : value};
  }
  ChangesAnswer post(const std::string& target, const Json& body) { return post(target, body.dump()); }

  std::optional<std::string> column(const std::string& board, const std::string& id, const std::string& name) const {
    auto path = fake_.home().tovrin_home / "kanban" / "boards" / board / "kanban.db";
    auto db = core::SqliteDb::open(path.string(), core::kSqliteOpenReadOnly);
    EXPECT_TRUE(db) << db.error().message;
    auto statement = db->prepare("SELECT CAST(" + name + " AS TEXT) FROM tasks WHERE id = ?");
    EXPECT_TRUE(statement) << statement.error().message;
    EXPECT_TRUE(statement->bind_text(1, id));
    auto row = statement->step();
    if (!row || !*row) return std::nullopt;
    return *statement->column_text_or_null(0);
  }

  std::vector<Json> calls(std::string_view function, const char* module = kChangesModule) const {
    return ft::module_calls(fake_.home(), module, function);
  }
  std::size_t bridge_runs() const { return ft::read_calls(fake_.home(), "interp", "exiting").size(); }
  void rules(const Json& list) { ft::set_rules(fake_.home(), list); }

  ft::FakeTovrin fake_;
  http::Router router_;
};

std::string changes_failure(const std::string& code, const std::string& message) {
  return "kanban bridge failed: " + code + ": " + message;
}

TEST_F(ChangesRoutes, BulkHandlesEachIdOnItsOwn) {
  EXPECT_EQ(post("/api/kanban/tasks/bulk?board=ops", Json{{"ids", {"a", "missing", "b"}}, {"updates", {{"priority", "high"}}}}),
            ChangesAnswer(200, {{"results",
                                 {{{"id", "a"}, {"ok", true}},
                                  {{"id", "missing"}, {"ok", false}, {"error", "task missing not found"}},
                                  {{"id", "b"}, {"ok", true}}}}}));
  EXPECT_EQ(column("ops", "a", "priority"), "5");
  EXPECT_EQ(column("ops", "b", "priority"), "5");

  // A refusal reports its message only; the earlier steps of that id stay.
  EXPECT_EQ(post("/api/kanban/tasks/bulk?board=ops",
                 Json{{"ids", {"a"}}, {"updates", {{"assignee", "worker-a"}, {"title", " "}}}, {"extra", 1}}),
            ChangesAnswer(200, {{"results", {{{"id", "a"}, {"ok", false}, {"error", "title cannot be empty"}}}}}));
  EXPECT_EQ(column("ops", "a", "assignee"), "worker-a");

  EXPECT_EQ(post("/api/kanban/tasks/bulk?board=ops", Json{{"ids", {"a", "missing"}}, {"archive", true}}),
            ChangesAnswer(200, {{"results", {{{"id", "a"}, {"ok", true}}, {{"id", "missing"}, {"ok", true}}}}}));
  EXPECT_EQ(column("ops", "a", "status"), "archived");
  // An empty list still reaches the script, on the board the query names.
  EXPECT_EQ(post("/api/kanban/tasks/bulk?board=ops", Json{{"ids", Json::array()}, {"updates", nullptr}}),
            ChangesAnswer(200, {{"results", Json::array()}}));
  EXPECT_EQ(post("/api/kanban/tasks/bulk?board=nowhere", Json{{"ids", {"a"}}}),
            ChangesAnswer(400, {{"error", changes_failure("bad_request", "board 'nowhere' does not exist")}}));
}

TEST_F(ChangesRoutes, RequestsTheReadersRefuseNeverStartTheBridge) {
  struct Case {
    std::string target;
    std::string body;
    std::optional<std::string> content_type;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {"/api/kanban/tasks/bulk", R"({"updates": {}})", "application/json", 422},
      {"/api/kanban/tasks/bulk", R"({"ids": "a"})", "application/json", 422},
      {"/api/kanban/tasks/bulk", R"({"ids": ["a"], "ids": ["b"]})", "application/json", 422},
      {"/api/kanban/tasks/bulk", R"({"ids": ["a"], "archive": "yes"})", "application/json", 422},
      {"/api/kanban/tasks/bulk", R"({"ids": ["a"]})", std::nullopt, 415},
      {"/api/kanban/tasks/bulk?include_archived=maybe", R"({"ids": ["a"]})", "application/json", 400},
      {"/api/kanban/tasks/a/reclaim", "{}", "text/plain", 415},
      {"/api/kanban/tasks/a/reclaim", "", "application/json", 400},
      {"/api/kanban/tasks/a/reassign", "{", "application/json", 400},
      {"/api/kanban/tasks/t1/specify", "", "application/json", 400},
      {"/api/kanban/specify-draft", R"({"title": "x"})", std::nullopt, 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    EXPECT_EQ(post(c.target, c.body, c.content_type).first, c.status);
  }
  EXPECT_EQ(bridge_runs(), 0u);
}

TEST_F(ChangesRoutes, ReclaimAndReassign) {
  EXPECT_EQ(post("/api/kanban/tasks/r1/reclaim?board=ops", Json::object()), ChangesAnswer(200, {{"reclaimed", true}}));
  EXPECT_EQ(calls("reclaim_task").back()["kwargs"], Json({{"reason", "ombrel reclaim"}}));
  EXPECT_EQ(column("ops", "r1", "status"), "ready");
  EXPECT_EQ(post("/api/kanban/tasks/a/reclaim?board=ops", Json{{"reason", "stuck"}}),
            ChangesAnswer(200, {{"reclaimed", false}}));
  EXPECT_EQ(calls("reclaim_task").back()["kwargs"], Json({{"reason", "stuck"}}));

  EXPECT_EQ(post("/api/kanban/tasks/a/reassign?board=ops", Json{{"profile", nullptr}, {"assignee", "worker-b"}}),
            ChangesAnswer(200, {{"reassigned", true}}));
  Json call = calls("reassign_task").back();
  EXPECT_EQ(call["args"].back(), nullptr);
  EXPECT_EQ(call["kwargs"], Json({{"reclaim_first", false}, {"reason", "ombrel reassign"}}));
  EXPECT_EQ(post("/api/kanban/tasks/b/reassign?board=ops", Json{{"assignee", "worker-b"}, {"reclaim_first", 1}}),
            ChangesAnswer(200, {{"reassigned", true}}));
  call = calls("reassign_task").back();
  EXPECT_EQ(call["args"].back(), "worker-b");
  EXPECT_EQ(call["kwargs"]["reclaim_first"], true);
  EXPECT_EQ(column("ops", "b", "assignee"), "worker-b");
}

TEST_F(ChangesRoutes, ReclaimBodiesThatCountAsEmptyAndThoseThatFail) {
  for (const char* body : {"null", "false", "0", "\"\"", "[]"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(post("/api/kanban/tasks/a/reclaim?board=ops", std::string(body)),
              ChangesAnswer(200, {{"reclaimed", false}}));
    EXPECT_EQ(calls("reclaim_task").back()["kwargs"], Json({{"reason", "ombrel reclaim"}}));
  }
  for (const char* body : {"[1]", "\"text\""}) {
    SCOPED_TRACE(body);
    auto answer = post("/api/kanban/tasks/a/reassign?board=ops", std::string(body));
    EXPECT_EQ(answer.first, 502);
    EXPECT_EQ(answer.second["error"].get<std::string>().rfind("kanban bridge failed: error: payload must be", 0), 0u)
        << answer.second;
  }
  // A platform without reclaim_task fails the op.
  rules(Json::array({{{"surface", "module"},
                      {"match", {{"module", kChangesModule}, {"event", "import"}}},
                      {"do", {{"missing_attrs", {"reclaim_task"}}}}}}));
  EXPECT_EQ(post("/api/kanban/tasks/r1/reclaim?board=ops", Json::object()).first, 502);
}

TEST_F(ChangesRoutes, DeleteAnswersThePlatformsResultForAnyId) {
  KanbanSettings settings = api::read_kanban_settings(test::lookup_of(fake_.env()), 1.0);
  KanbanBridge bridge(std::move(settings));
  auto ask = [&](const std::string& id) {
    return test::run_sync(run_kanban_bridge(bridge, {{"op", "delete"}, {"task_id", id}, {"board", "ops"}}));
  };
  auto deleted = ask("b");
  ASSERT_TRUE(deleted) << deleted.error().text;
  EXPECT_EQ(*deleted, Json({{"archived", true}, {"id", "b"}}));
  EXPECT_EQ(column("ops", "b", "status"), "archived");
  auto unknown = ask("nope");
  ASSERT_TRUE(unknown) << unknown.error().text;
  EXPECT_EQ(*unknown, Json({{"archived", false}, {"id", "nope"}}));
}

TEST_F(ChangesRoutes, SpecifyRunsThePlatformsSpecifierOnTheRequestsBoard) {
  EXPECT_EQ(post("/api/kanban/tasks/t1/specify?board=ops", Json{{"author", "ops-lead"}}),
            ChangesAnswer(200, {{"ok", true}, {"task_id", "t1"}, {"reason", "specified"},
                                {"new_title", "Specified: Fix login"}}));
  EXPECT_EQ(column("ops", "t1", "status"), "todo");
  auto specified = calls("specify_task", kChangesSpecifier);
  ASSERT_EQ(specified.size(), 1u);
  EXPECT_EQ(specified[0]["args"], Json({"t1"}));
  EXPECT_EQ(specified[0]["kwargs"], Json({{"author", "ops-lead"}}));
  EXPECT_EQ(specified[0]["env"]["TOVRIN_KANBAN_BOARD"], "ops");

  // No board named: the default board; an empty author is none.
  EXPECT_EQ(post("/api/kanban/tasks/d1/specify", Json{{"author", ""}}),
            ChangesAnswer(200, {{"ok", false}, {"task_id", "d1"}, {"reason", "task is not in triage"},
                                {"new_title", nullptr}}));
  specified = calls("specify_task", kChangesSpecifier);
  EXPECT_EQ(specified.back()["env"]["TOVRIN_KANBAN_BOARD"], "default");
  EXPECT_EQ(specified.back()["kwargs"], Json({{"author", nullptr}}));

  rules(Json::array({{{"surface", "module"},
                      {"match", {{"module", kChangesSpecifier}, {"function", "specify_task"}}},
                      {"do", {{"raise", {{"type", "RuntimeError"}, {"message", "model offline"}}}}}}}));
  EXPECT_EQ(post("/api/kanban/tasks/t1/specify?board=ops", Json::object()),
            ChangesAnswer(502, {{"error", changes_failure("error", "model offline")}}));
  const std::size_t before = calls("specify_task", kChangesSpecifier).size();
  EXPECT_EQ(post("/api/kanban/tasks/t1/specify?board=nowhere", Json::object()),
            ChangesAnswer(400, {{"error", changes_failure("bad_request", "board 'nowhere' does not exist")}}));
  EXPECT_EQ(calls("specify_task", kChangesSpecifier).size(), before);
}

TEST_F(ChangesRoutes, SpecifyDraftAnswersItsReasonsWithTwoHundred) {
  EXPECT_EQ(post("/api/kanban/specify-draft", Json{{"title", "  "}, {"body", "text"}}),
            ChangesAnswer(400, {{"error", changes_failure("bad_request", "title is required")}}));
  EXPECT_TRUE(calls("chat.completions.create", kChangesAuxiliary).empty());

  auto answer = post("/api/kanban/specify-draft?board=ops", Json{{"title", "Fix login"}});
  EXPECT_EQ(answer.first, 200);
  EXPECT_EQ(answer.second["ok"], true);
  EXPECT_EQ(answer.second["title"], "Specified task");
  ASSERT_EQ(calls("chat.completions.create", kChangesAuxiliary).size(), 1u);

  rules(Json::array({{{"surface", "module"},
                      {"match", {{"module", kChangesAuxiliary}, {"function", "get_text_auxiliary_client"}}},
                      {"do", {{"variant", "no_client"}}}}}));
  EXPECT_EQ(post("/api/kanban/specify-draft", Json{{"title", "Fix login"}}),
            ChangesAnswer(200, {{"ok", false}, {"reason", "no auxiliary client configured"}}));
}

}  // namespace
}  // namespace ombrel::kanban
