// GET /api/kanban/board: the columns of the board view, run through the real
// runner on the stand-in's interpreter against its kanban module and real
// SQLite boards.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/settings/kanban_settings.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "kanban/board_routes.hpp"
#include "kanban/bridge/bridge.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"

namespace ombrel::kanban {
namespace {

namespace bvft = test::fake_tovrin;
using BoardsViewJson = nlohmann::json;

const std::vector<std::string> kBoardsViewColumns = {"triage",  "todo",    "scheduled", "ready",
                                                     "running", "blocked", "review",    "done"};

// Board "view": every legacy status, an unknown word, an archived task, two
// tenants and events; board "quiet": tasks but no events.
BoardsViewJson boards_view_spec() {
  BoardsViewJson view = {
      {"tasks",
       {{{"id", "a"}, {"status", "ready"}, {"tenant", "north"}, {"assignee", "zed"}, {"created_at", 10}},
        {{"id", "b"}, {"status", "schedule"}, {"tenant", "south"}, {"created_at", 11}},
        {{"id", "c"}, {"status", "review_requested"}, {"assignee", "amy"}, {"created_at", 12}},
        {{"id", "d"}, {"status", "in_progress"}, {"created_at", 13}},
        {{"id", "e"}, {"status", "failed"}, {"created_at", 14}},
        {{"id", "f"}, {"status", "cancelled"}, {"created_at", 15}},
        {{"id", "g"}, {"status", "canceled"}, {"created_at", 16}},
        {{"id", "h"}, {"status", "someday"}, {"created_at", 17}},
        {{"id", "i"}, {"status", "archived"}, {"tenant", "attic"}, {"assignee", "old"}, {"created_at", 18}},
        {{"id", "j"}, {"status", "ready"}, {"tenant", "north"}, {"created_at", 19}}}},
      {"events",
       {{{"task_id", "a"}, {"kind", "created"}, {"created_at", 500}},
        {{"task_id", "a"}, {"kind", "claimed"}, {"created_at", 700}},
        {{"task_id", "c"}, {"kind", "created"}, {"created_at", 600}}}}};
  BoardsViewJson quiet = {{"tasks", {{{"id", "q1"}, {"status", "todo"}, {"created_at", 20}}}}};
  return {{"kanban", {{"boards", {{"view", view}, {"quiet", quiet}}}}}};
}

class BoardsView : public ::testing::Test {
 protected:
  BoardsView() : fake_(boards_view_spec()) {
    KanbanSettings settings = api::read_kanban_settings(test::lookup_of(fake_.env()), 1.0);
    register_kanban_board_routes(router_, std::make_shared<KanbanBridge>(std::move(settings)));
  }

  std::pair<std::uint16_t, BoardsViewJson> get(const std::string& target) {
    http::Request request("GET", target);
    request.headers.add("host", "localhost");
    request.remote_ip = "127.0.0.1";
    http::Reply reply = test::run_sync(router_.handle(request));
    const std::string text(reply.buffered_body());
    return {reply.status, BoardsViewJson::parse(text.empty() ? std::string("null") : text, nullptr, false)};
  }

  std::vector<BoardsViewJson> exits() const { return bvft::read_calls(fake_.home(), "interp", "exiting"); }

  bvft::FakeTovrin fake_;
  http::Router router_;
};

// Column name -> the ids of its cards, in column order.
std::vector<std::pair<std::string, std::vector<std::string>>> boards_view_layout(const BoardsViewJson& body) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& column : body.at("columns")) {
    std::vector<std::string> ids;
    for (const auto& card : column.at("tasks")) ids.push_back(card.at("id").get<std::string>());
    out.emplace_back(column.at("name").get<std::string>(), std::move(ids));
  }
  return out;
}

TEST_F(BoardsView, RouteSendsItsExactRequestAndRefusesBadQueries) {
  struct Case {
    std::string target;
    BoardsViewJson request;
  };
  const std::vector<Case> cases = {
      {"/api/kanban/board",
       {{"op", "board"}, {"board", nullptr}, {"tenant", nullptr}, {"include_archived", false}}},
      {"/api/kanban/board?board=view&tenant=north&include_archived=true",
       {{"op", "board"}, {"board", "view"}, {"tenant", "north"}, {"include_archived", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const std::size_t before = exits().size();
    EXPECT_EQ(get(c.target).first, 200);
    ASSERT_EQ(exits().size(), before + 1);
    EXPECT_EQ(BoardsViewJson::parse(exits().back()["details"]["stdin_read"].get<std::string>()), c.request);
  }
  const std::size_t before = exits().size();
  for (const std::string target : {"/api/kanban/board?include_archived=yes", "/api/kanban/board?board=x&board=y"}) {
    EXPECT_EQ(get(target).first, 400) << target;
  }
  EXPECT_EQ(exits().size(), before);
}

TEST_F(BoardsView, ColumnsMapLegacyStatusesAndSendTheRestToTriage) {
  using Layout = std::vector<std::pair<std::string, std::vector<std::string>>>;
  auto [status, open] = get("/api/kanban/board?board=view");
  ASSERT_EQ(status, 200) << open;
  // Without archived tasks the cancelled ones have no column of their own.
  const Layout open_layout = {{"triage", {"f", "g", "h"}}, {"todo", {}},        {"scheduled", {"b"}},
                              {"ready", {"a", "j"}},       {"running", {"d"}},  {"blocked", {"e"}},
                              {"review", {"c"}},           {"done", {}}};
  EXPECT_EQ(boards_view_layout(open), open_layout);
  EXPECT_EQ(open["counts"], BoardsViewJson({{"triage", 3}, {"todo", 0}, {"scheduled", 1}, {"ready", 2},
                                            {"running", 1}, {"blocked", 1}, {"review", 1}, {"done", 0}}));
  // The cards are the task view: the shown status and the newest event time.
  EXPECT_EQ(open["columns"][3]["tasks"][0]["status"], "ready");
  EXPECT_EQ(open["columns"][3]["tasks"][0]["updated_at"], "1970-01-01T00:11:40Z");
  EXPECT_EQ(open["columns"][2]["tasks"][0]["status"], "scheduled");
  EXPECT_EQ(open["columns"][0]["tasks"][0]["status"], "archived");
  EXPECT_EQ(open["columns"][0]["tasks"][2]["status"], "someday");
  // Archived tasks count for tenants, not for assignees.
  EXPECT_EQ(open["tenants"], BoardsViewJson({"attic", "north", "south"}));
  EXPECT_EQ(open["assignees"], BoardsViewJson({"amy", "zed"}));
  EXPECT_EQ(open["latest_event_id"], 3);
  EXPECT_EQ(open["board"], "view");
  EXPECT_TRUE(open["now"].is_number_integer());
  EXPECT_TRUE(open["boards"].is_array());

  auto [status_all, all] = get("/api/kanban/board?board=view&include_archived=true");
  ASSERT_EQ(status_all, 200) << all;
  auto layout = boards_view_layout(all);
  std::vector<std::string> names;
  for (const auto& [name, ids] : layout) names.push_back(name);
  std::vector<std::string> expected_names = kBoardsViewColumns;
  expected_names.push_back("archived");
  EXPECT_EQ(names, expected_names);
  EXPECT_EQ(layout.front().second, std::vector<std::string>({"h"}));
  EXPECT_EQ(layout.back().second, std::vector<std::string>({"f", "g", "i"}));
  EXPECT_EQ(all["counts"]["archived"], 3);
}

TEST_F(BoardsView, TenantFilterAndABoardWithoutEvents) {
  auto [status, north] = get("/api/kanban/board?board=view&tenant=north");
  ASSERT_EQ(status, 200) << north;
  EXPECT_EQ(north["counts"]["ready"], 2);
  EXPECT_EQ(north["counts"]["triage"], 0);
  // Tenants and assignees describe the whole board, not the filtered cards.
  EXPECT_EQ(north["tenants"], BoardsViewJson({"attic", "north", "south"}));

  auto [quiet_status, quiet] = get("/api/kanban/board?board=quiet");
  ASSERT_EQ(quiet_status, 200) << quiet;
  EXPECT_EQ(quiet["latest_event_id"], 0);
  EXPECT_EQ(quiet["tenants"], BoardsViewJson::array());
  EXPECT_EQ(quiet["counts"]["todo"], 1);
  // No event: the card falls back to its creation time.
  EXPECT_EQ(quiet["columns"][1]["tasks"][0]["updated_at"], "1970-01-01T00:00:20Z");
}

TEST_F(BoardsView, WithoutABoardTheCurrentOneIsShownAndAMissingOneIsRefused) {
  auto [status, current] = get("/api/kanban/board");
  ASSERT_EQ(status, 200) << current;
  EXPECT_EQ(current["board"], "default");
  for (const auto& name : kBoardsViewColumns) EXPECT_EQ(current["counts"][name], 0) << name;
  EXPECT_EQ(get("/api/kanban/board?board=nowhere").first, 400);
}

}  // namespace
}  // namespace ombrel::kanban
