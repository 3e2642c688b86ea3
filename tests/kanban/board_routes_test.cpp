// The board, diagnostics, council-run, event and command-line routes, run
// through the real runner on the stand-in's interpreter against the
// stand-in's kanban module, real SQLite boards and the fake `tovrin`.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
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
#include "support/scoped_env.hpp"

namespace ombrel::kanban {
namespace {

namespace fs = std::filesystem;
namespace ft = test::fake_tovrin;
using Json = nlohmann::json;

struct BoardsAnswer {
  std::uint16_t status = 0;
  Json body;
};

Json boards_fixture_spec() {
  Json ops = {{"name", "Ops"},
              {"tasks",
               {{{"id", "t1"}, {"status", "ready"}, {"assignee", "alpha"}},
                {{"id", "t2"}, {"status", "archived"}, {"assignee", "alpha"}},
                {{"id", "t3"}, {"status", "todo"}},
                {{"id", "t4"}, {"status", "ready"}, {"created_at", 100}}}},
              {"events",
               {{{"task_id", "t1"}, {"kind", "created"}, {"payload", {{"n", 1}}}},
                {{"task_id", "t1"}, {"kind", "deployed"}}}},
              {"comments",
               {{{"task_id", "t3"}, {"body", "[agent-council:topology] {\"root_id\": \"r1\"}"}, {"created_at", 50}},
                {{"task_id", "t1"}, {"body", "[agent-council:topology] {\"root_id\": 7}"}, {"created_at", 60}}}}};
  return {{"profiles", {{"alpha", Json::object()}, {"beta", Json::object()}}},
          {"kanban", {{"boards", {{"ops", ops}, {"old", {{"name", "Old"}}}}}}}};
}

class BoardsRoutes : public ::testing::Test {
 protected:
  BoardsRoutes() : fake_(boards_fixture_spec()) {
    env_.set("TOVRIN_BIN", fake_.env().at("TOVRIN_BIN"));
    env_.unset("TOVRIN_GATEWAY_RUNNING").unset("TOVRIN_KANBAN_DISPATCHER_RUNNING");
    env_.unset("OMBREL_TEST_DURATION_SCALE");
    KanbanSettings settings = api::read_kanban_settings(test::lookup_of(fake_.env()), 1.0);
    bridge_ = std::make_shared<KanbanBridge>(std::move(settings));
    register_kanban_board_routes(router_, bridge_);
  }

  BoardsAnswer call(const std::string& method, const std::string& target, const std::string& body = {},
                    const std::string& content_type = "application/json") {
    http::Request request(method, target);
    request.headers.add("host", "localhost");
    if (!content_type.empty()) request.headers.add("content-type", content_type);
    request.body = body;
    request.remote_ip = "127.0.0.1";
    http::Reply reply = test::run_sync(router_.handle(request));
    const std::string text(reply.buffered_body());
    return {reply.status, Json::parse(text.empty() ? std::string("null") : text, nullptr, false)};
  }
  BoardsAnswer post(const std::string& target, const Json& body) { return call("POST", target, body.dump()); }
  BoardsAnswer get(const std::string& target) { return call("GET", target, {}, {}); }

  std::vector<Json> exits() const { return ft::read_calls(home(), "interp", "exiting"); }
  // The request the last bridge child read on its standard input.
  Json last_request() const {
    auto all = exits();
    return all.empty() ? Json() : Json::parse(all.back()["details"]["stdin_read"].get<std::string>());
  }
  std::vector<Json> tool_calls() const {
    std::vector<Json> out;
    for (auto& c : ft::read_calls(home(), "cli", "call")) {
      if (c["argv"].size() > 1 && c["argv"][1] == "kanban") out.push_back(c);
    }
    return out;
  }
  fs::path board_dir(const std::string& slug) const { return home().tovrin_home / "kanban" / "boards" / slug; }
  Json board_meta(const std::string& slug) const {
    std::ifstream in(board_dir(slug) / "board.json");
    return Json::parse(in, nullptr, false);
  }
  const ft::FakeHome& home() const { return fake_.home(); }
  void rules(const Json& list) { ft::set_rules(home(), list); }

  ft::FakeTovrin fake_;
  test::ScopedEnv env_;
  std::shared_ptr<KanbanBridge> bridge_;
  http::Router router_;
};

TEST_F(BoardsRoutes, EachRouteSendsItsExactRequest) {
  struct Case {
    std::string method, target, body;
    Json request;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/kanban/boards", "", {{"op", "boards"}}},
      {"POST", "/api/kanban/boards", R"({"name":"n1","icon":null})",
       {{"op", "create_board"}, {"payload", {{"icon", nullptr}, {"name", "n1"}}}}},
      {"PATCH", "/api/kanban/boards/Old%20One", "[1]", {{"op", "update_board"}, {"slug", "Old One"}, {"payload", {1}}}},
      {"DELETE", "/api/kanban/boards/x", "", {{"op", "delete_board"}, {"slug", "x"}, {"delete", false}}},
      {"DELETE", "/api/kanban/boards/x?delete=true", "", {{"op", "delete_board"}, {"slug", "x"}, {"delete", true}}},
      {"POST", "/api/kanban/boards/old/switch", "", {{"op", "switch_board"}, {"slug", "old"}}},
      {"GET", "/api/kanban/stats?board=ops&tenant=t", "", {{"op", "stats"}, {"board", "ops"}}},
      {"GET", "/api/kanban/assignees", "", {{"op", "assignees"}, {"board", nullptr}}},
      {"GET", "/api/kanban/diagnostics?board=ops", "", {{"op", "diagnostics"}, {"board", "ops"}}},
      {"GET", "/api/kanban/council-runs", "", {{"op", "council_runs"}, {"board", nullptr}}},
      {"GET", "/api/kanban/events", "", {{"op", "events"}, {"board", nullptr}, {"since", 0}, {"limit", 200}}},
      {"GET", "/api/kanban/events?board=ops&since=-3&limit=-1&other=1", "",
       {{"op", "events"}, {"board", "ops"}, {"since", -3}, {"limit", -1}}},
      // No body is read: not even one that is not JSON.
      {"POST", "/api/kanban/dispatch?board=ops", "not json", {{"op", "dispatch"}, {"board", "ops"}}},
      {"POST", "/api/kanban/ops/notify-list", R"({"task_id":5})",
       {{"op", "notify_list"}, {"payload", {{"task_id", 5}}}, {"task_id", nullptr}, {"board", nullptr}}},
      {"POST", "/api/kanban/ops/tail?board=ops", R"({"task_id":"t1"})",
       {{"op", "tail"}, {"payload", {{"task_id", "t1"}}}, {"task_id", "t1"}, {"board", "ops"}}},
      {"POST", "/api/kanban/ops/gc", "null", {{"op", "gc"}, {"payload", nullptr}, {"task_id", nullptr}, {"board", nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const std::size_t before = exits().size();
    call(c.method, c.target, c.body);
    ASSERT_EQ(exits().size(), before + 1);
    EXPECT_EQ(last_request(), c.request);
  }
  // The notify-list op reached the tool's dashed command.
  bool ran_notify_list = false;
  for (const auto& c : tool_calls()) ran_notify_list = ran_notify_list || c["argv"][2] == "notify-list";
  EXPECT_TRUE(ran_notify_list);
}

TEST_F(BoardsRoutes, BadInputIsRefusedBeforeAnyChild) {
  struct Case {
    std::string method, target, body, content_type;
    std::uint16_t status;
    Json error;  // null: the body is not checked
  };
  const std::vector<Case> cases = {
      {"GET", "/api/kanban/stats?include_archived=yes", "", "", 400, nullptr},
      {"GET", "/api/kanban/diagnostics?board=x&board=y", "", "", 400, nullptr},
      {"GET", "/api/kanban/events?since=abc", "", "", 400, nullptr},
      {"GET", "/api/kanban/events?limit=1&limit=2", "", "", 400, nullptr},
      {"GET", "/api/kanban/events?limit=99999999999999999999", "", "", 400, nullptr},
      {"DELETE", "/api/kanban/boards/x?delete=maybe", "", "", 400, nullptr},
      {"POST", "/api/kanban/boards", "{", "application/json", 400, nullptr},
      {"POST", "/api/kanban/boards", "{}", "", 415, nullptr},
      {"PATCH", "/api/kanban/boards/ops", "{}", "text/plain", 415, nullptr},
      {"POST", "/api/kanban/ops/private_api_contract", "{}", "application/json", 400,
       {{"error", "unsupported kanban operation: private_api_contract"}}},
      {"POST", "/api/kanban/ops/dispatch", "{}", "application/json", 400,
       {{"error", "unsupported kanban operation: dispatch"}}},
      {"POST", "/api/kanban/ops/notify_List", "{}", "application/json", 400,
       {{"error", "unsupported kanban operation: notify_List"}}},
      // Path, query and body are read before the op is looked at.
      {"POST", "/api/kanban/ops/nothing", "{", "application/json", 400, nullptr},
      {"POST", "/api/kanban/ops/nothing?board=a&board=b", "{}", "application/json", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto answer = call(c.method, c.target, c.body, c.content_type);
    EXPECT_EQ(answer.status, c.status);
    if (!c.error.is_null()) EXPECT_EQ(answer.body, c.error);
  }
  EXPECT_TRUE(ft::read_calls(home(), "interp").empty());
}

TEST_F(BoardsRoutes, BoardManagement) {
  auto listed = get("/api/kanban/boards");
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body["current"], "default");
  std::map<std::string, Json> counts;
  for (const auto& b : listed.body["boards"]) counts[b["slug"]] = b["counts"];
  EXPECT_EQ(counts["ops"], Json({{"ready", 2}, {"archived", 1}, {"todo", 1}}));
  EXPECT_EQ(counts["old"], Json::object());
  EXPECT_EQ(counts["default"], Json::object());

  // Only a name: it is the slug and the name.
  auto created = post("/api/kanban/boards", {{"name", "fresh"}});
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.body["board"]["slug"], "fresh");
  EXPECT_EQ(created.body["board"]["name"], "fresh");
  EXPECT_EQ(created.body["current"], "default");
  EXPECT_EQ(created.body["boards"].size(), 4u);
  EXPECT_FALSE(created.body["boards"][0].contains("counts"));
  EXPECT_EQ(post("/api/kanban/boards", {{"description", "d"}}).body,
            Json({{"error", "kanban bridge failed: bad_request: board slug is required"}}));

  auto updated = call("PATCH", "/api/kanban/boards/OPS", R"({"description":"ours"})");
  ASSERT_EQ(updated.status, 200) << updated.body;
  EXPECT_EQ(updated.body["board"]["description"], "ours");
  EXPECT_EQ(board_meta("ops")["name"], "Ops");
  auto missing = call("PATCH", "/api/kanban/boards/No%20Such", "{}");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, Json({{"error", "kanban bridge failed: not_found: board 'No Such' does not exist"}}));

  EXPECT_EQ(call("DELETE", "/api/kanban/boards/old").status, 200);
  EXPECT_EQ(board_meta("old")["archived"], true);
  // An archived board stays listed, marked archived and without counts; the others are counted.
  auto after_archive = get("/api/kanban/boards");
  ASSERT_EQ(after_archive.status, 200) << after_archive.body;
  std::map<std::string, Json> listed_after;
  for (const auto& b : after_archive.body["boards"]) listed_after[b["slug"]] = b;
  ASSERT_EQ(listed_after.size(), 4u) << after_archive.body;
  EXPECT_EQ(listed_after["old"]["archived"], true);
  EXPECT_FALSE(listed_after["old"].contains("counts"));
  EXPECT_EQ(listed_after["ops"]["counts"], Json({{"ready", 2}, {"archived", 1}, {"todo", 1}}));
  EXPECT_EQ(listed_after["fresh"]["counts"], Json::object());
  EXPECT_EQ(listed_after["default"]["counts"], Json::object());
  auto deleted = call("DELETE", "/api/kanban/boards/fresh?delete=true");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_FALSE(fs::exists(board_dir("fresh")));

  EXPECT_EQ(post("/api/kanban/boards/ops/switch", nullptr).body, Json({{"current", "ops"}}));
  auto unknown = post("/api/kanban/boards/old/switch", nullptr);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body["error"], "kanban bridge failed: bad_request: board 'old' does not exist");
  // An empty slug selects the default board.
  auto back = test::run_sync(run_kanban_bridge(*bridge_, {{"op", "switch_board"}, {"slug", ""}}));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, Json({{"current", "default"}}));
}

TEST_F(BoardsRoutes, StatsAndAssignees) {
  auto stats = get("/api/kanban/stats?board=ops");
  ASSERT_EQ(stats.status, 200) << stats.body;
  EXPECT_EQ(stats.body["by_status"], Json({{"archived", 1}, {"ready", 2}, {"todo", 1}}));
  EXPECT_EQ(stats.body["oldest_ready_at"], 100);
  EXPECT_EQ(stats.body["board"], "ops");
  const Json expected = Json::array({
      {{"profile", "alpha"}, {"counts", {{"ready", 1}}}, {"total", 1}},
      {{"profile", "beta"}, {"counts", Json::object()}, {"total", 0}},
      {{"profile", "default"}, {"counts", Json::object()}, {"total", 0}},
      {{"profile", "unassigned"}, {"counts", {{"ready", 1}, {"todo", 1}}}, {"total", 2}},
  });
  EXPECT_EQ(stats.body["assignees"], expected);
  auto assignees = get("/api/kanban/assignees?board=ops");
  ASSERT_EQ(assignees.status, 200) << assignees.body;
  EXPECT_EQ(assignees.body["assignees"], expected);
  EXPECT_EQ(assignees.body["profiles"], Json({"default", "alpha", "beta"}));
  EXPECT_EQ(get("/api/kanban/stats").body["board"], "default");
  EXPECT_EQ(get("/api/kanban/stats?board=nowhere").status, 400);
}

Json boards_diagnostics_rule(const std::string& task_id, Json do_steps) {
  return {{"surface", "module"},
          {"match", {{"module", "tovrin_cli.kanban_diagnostics"}, {"function", "compute_task_diagnostics"},
                     {"task_id", task_id}}},
          {"do", std::move(do_steps)}};
}

TEST_F(BoardsRoutes, Diagnostics) {
  const Json platform = {{"kind", "active_pr_guard"}, {"title", "platform"}, {"severity", "warning"}};
  rules(Json::array({boards_diagnostics_rule("t3", {{"return", {platform}}})}));
  env_.set("TOVRIN_GATEWAY_RUNNING", "0");
  auto answer = get("/api/kanban/diagnostics?board=ops");
  ASSERT_EQ(answer.status, 200) << answer.body;
  std::vector<std::pair<std::string, std::vector<std::string>>> kinds;
  for (const auto& entry : answer.body["diagnostics"]) {
    std::vector<std::string> names;
    for (const auto& d : entry["diagnostics"]) names.push_back(d["kind"]);
    kinds.emplace_back(entry["task_id"], std::move(names));
  }
  using Kinds = std::vector<std::pair<std::string, std::vector<std::string>>>;
  EXPECT_EQ(kinds, (Kinds{{"t3", {"active_pr_guard"}},
                          {"t1", {"dispatcher_spawn_stalled", "dispatcher_stopped", "pre_merge_deploy_violation"}}}));
  EXPECT_EQ(answer.body["count"], 4);
  EXPECT_EQ(answer.body["diagnostics"][0]["diagnostics"][0], platform);
  EXPECT_EQ(answer.body["diagnostics"][1]["task_assignee"], "alpha");
  // The platform saw each task that is not archived once, with its events.
  std::map<std::string, int> seen;
  for (const auto& c : ft::module_calls(home(), "tovrin_cli.kanban_diagnostics", "compute_task_diagnostics")) {
    seen[c["task_id"]] = c["event_count"];
  }
  EXPECT_EQ(seen, (std::map<std::string, int>{{"t1", 2}, {"t3", 0}, {"t4", 0}}));
}

TEST_F(BoardsRoutes, DiagnosticsFailWhole) {
  struct Case {
    const char* name;
    Json rule;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"raises", boards_diagnostics_rule("t3", {{"raise", {{"type", "RuntimeError"}, {"message", "boom"}}}}),
       "kanban bridge failed: unavailable: diagnostics unavailable: boom"},
      {"missing",
       {{"surface", "module"},
        {"match", {{"module", "tovrin_cli.kanban_diagnostics"}, {"event", "import"}}},
        {"do", {{"missing", true}}}},
       "kanban bridge failed: unavailable: diagnostics unavailable: cannot import name 'kanban_diagnostics'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rules(Json::array({c.rule}));
    auto answer = get("/api/kanban/diagnostics?board=ops");
    EXPECT_EQ(answer.status, 502);
    EXPECT_EQ(answer.body["error"].get<std::string>().substr(0, c.error.size()), c.error) << answer.body;
  }
}

TEST_F(BoardsRoutes, CouncilRunsAndEvents) {
  auto runs = get("/api/kanban/council-runs?board=ops");
  ASSERT_EQ(runs.status, 200) << runs.body;
  ASSERT_EQ(runs.body["runs"].size(), 1u);
  EXPECT_EQ(runs.body["runs"][0]["task_id"], "t3");
  EXPECT_EQ(runs.body["runs"][0]["comment_at"], 50);
  EXPECT_EQ(runs.body["runs"][0]["topology"],
            Json({{"root_id", "r1"}, {"worker_ids", Json::array()}, {"verifier_id", nullptr}, {"synthesizer_id", nullptr}}));

  auto events = get("/api/kanban/events?board=ops&limit=0");
  ASSERT_EQ(events.status, 200) << events.body;
  ASSERT_EQ(events.body["events"].size(), 2u);
  EXPECT_EQ(events.body["events"][0]["payload"], Json({{"n", 1}}));
  EXPECT_EQ(get("/api/kanban/events?board=ops&since=1").body["events"].size(), 1u);
}

TEST(BoardsEvents, APayloadThatIsNotJsonFailsTheOp) {
  ft::FakeTovrin fake(Json{{"kanban",
                            {{"boards",
                              {{"ops",
                                {{"tasks", {{{"id", "t1"}}}},
                                 {"events", {{{"task_id", "t1"}, {"kind", "x"}, {"payload", "{not json"}}}}}}}}}}});
  KanbanSettings settings = api::read_kanban_settings(test::lookup_of(fake.env()), 1.0);
  KanbanBridge bridge(std::move(settings));
  auto r = test::run_sync(run_kanban_bridge(bridge, {{"op", "events"}, {"board", "ops"}, {"since", 0}, {"limit", 200}}));
  ASSERT_FALSE(r.has_value());
  auto [message, status] = kanban_bridge_error_response(r.error());
  EXPECT_EQ(status, 502);
  EXPECT_EQ(message.rfind("kanban bridge failed: error: ", 0), 0u) << message;
}

Json boards_tool_rule(const std::string& command, Json do_steps) {
  return {{"surface", "cli"}, {"match", {{"command.1", command}}}, {"do", std::move(do_steps)}};
}

TEST_F(BoardsRoutes, CommandLineOps) {
  const std::string tool_path = fake_.env().at("TOVRIN_BIN");
  // The runner's display sanitiser shows paths in values by their last part.
  const std::string tool = fs::path(tool_path).filename().string();
  auto promoted = post("/api/kanban/ops/promote?board=ops", {{"task_id", "t1"}, {"args", {"x", 2}}});
  ASSERT_EQ(promoted.status, 200) << promoted.body;
  const Json argv = {tool, "kanban", "promote", "t1", "x", "2", "--board", "ops"};
  EXPECT_EQ(promoted.body["command"], argv);
  EXPECT_EQ(promoted.body["available"], true);
  EXPECT_EQ(promoted.body["returncode"], 0);
  EXPECT_EQ(promoted.body["stdout"], "kanban promote: t1 x 2 --board ops\n");
  auto calls = tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["argv"], Json({tool_path, "kanban", "promote", "t1", "x", "2", "--board", "ops"}));
  // The tool runs in a session of its own, with the bridge's environment.
  EXPECT_EQ(calls[0]["sid"], calls[0]["pid"]);
  EXPECT_EQ(calls[0]["env"]["TOVRIN_BIN"], tool_path);

  auto flagged = post("/api/kanban/ops/swarm", {{"flags", {{"a_b", true}, {"c", false}, {"d", nullptr}, {"e", 5}}}});
  EXPECT_EQ(flagged.body["command"], Json({tool, "kanban", "swarm", "--a-b", "--e", "5"}));
  // A numeric task id reaches the script through the payload only.
  EXPECT_EQ(post("/api/kanban/ops/tail", {{"task_id", 42}}).body["command"], Json({tool, "kanban", "tail", "42"}));

  rules(Json::array({boards_tool_rule("gc", {{"stdout", {{"bytes", 13000}}}, {"stderr", "bad\n"}, {"exit", 1}})}));
  auto failed = post("/api/kanban/ops/gc", Json::object());
  ASSERT_EQ(failed.status, 200) << failed.body;
  EXPECT_EQ(failed.body["available"], false);
  EXPECT_EQ(failed.body["returncode"], 1);
  EXPECT_EQ(failed.body["stdout"], std::string(12000, 'x'));
  EXPECT_EQ(failed.body["stderr"], "bad\n");

  struct Refusal {
    std::string target;
    Json body;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"/api/kanban/ops/promote", {{"task_id", "--board=x"}},
       "kanban bridge failed: bad_request: kanban task id cannot begin with '-'"},
      {"/api/kanban/ops/swarm", {{"flags", {{"board=x", true}}}},
       "kanban bridge failed: bad_request: invalid kanban command flag: board=x"},
  };
  const std::size_t runs_before = tool_calls().size();
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.target);
    auto answer = post(r.target, r.body);
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, Json({{"error", r.error}}));
  }
  EXPECT_EQ(tool_calls().size(), runs_before);
}

TEST_F(BoardsRoutes, ToolThatCannotRunOrOutlivesItsLimit) {
  // A watch limit of 1 s scaled down: the tool sleeps far longer.
  env_.set("OMBREL_TEST_DURATION_SCALE", "0.05");
  rules(Json::array({boards_tool_rule("watch", {{"sleep", 60}}), boards_tool_rule("dispatch", {{"sleep", 60}})}));
  auto watched = post("/api/kanban/ops/watch", {{"timeout", -4}});
  EXPECT_EQ(watched.status, 502);
  EXPECT_NE(watched.body["error"].get<std::string>().find("timed out after 0.05 seconds"), std::string::npos)
      << watched.body;
  auto dispatched = call("POST", "/api/kanban/dispatch?board=ops", {}, {});
  ASSERT_EQ(dispatched.status, 200) << dispatched.body;
  EXPECT_EQ(dispatched.body["available"], false);
  EXPECT_NE(dispatched.body["error"].get<std::string>().find("timed out"), std::string::npos);

  env_.set("TOVRIN_BIN", (home().home / "no-such-tovrin").string());
  auto missing = call("POST", "/api/kanban/dispatch", {}, {});
  ASSERT_EQ(missing.status, 200) << missing.body;
  EXPECT_EQ(missing.body["available"], false);
  EXPECT_EQ(missing.body["command"], Json({"no-such-tovrin", "kanban", "dispatch", "--once"}));
  EXPECT_NE(missing.body["error"].get<std::string>().find("No such file"), std::string::npos);
  auto other = post("/api/kanban/ops/gc", Json::object());
  EXPECT_EQ(other.status, 502);
  ft::end_fakes(home());
}

}  // namespace
}  // namespace ombrel::kanban
