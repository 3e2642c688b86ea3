// The embedded bridge script's frame, run by the real runner on the
// stand-in's interpreter against the stand-in's kanban module and real SQLite
// boards under the test's HOME.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/settings/kanban_settings.hpp"
#include "core/process/run.hpp"
#include "embedded/scripts.hpp"
#include "kanban/bridge/bridge.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"

namespace ombrel::kanban {
namespace {

namespace fs = std::filesystem;
namespace ft = test::fake_tovrin;
using Json = nlohmann::json;
using Mapped = std::pair<std::string, std::uint16_t>;

constexpr const char* kModule = "tovrin_cli.kanban_db";
constexpr const char* kDrift =
    "kanban bridge failed: private_api_drift: Tovrin kanban_db contract drift: missing public=['list_boards', "
    "'connect'], private=[]";

Json import_rule(const std::string& module, Json do_steps) {
  return {{"surface", "module"}, {"match", {{"module", module}, {"event", "import"}}}, {"do", std::move(do_steps)}};
}

Json call_rule(const std::string& function, Json do_steps) {
  return {{"surface", "module"}, {"match", {{"module", kModule}, {"function", function}}}, {"do", std::move(do_steps)}};
}

class KanbanBridgeFrame : public ::testing::Test {
 protected:
  KanbanBridgeFrame() : fake_(Json{{"kanban", {{"boards", {{"ops", Json::object()}}}}}}) {}

  KanbanSettings frame_settings() const {
    KanbanSettings s = api::read_kanban_settings(test::lookup_of(fake_.env()), 1.0);
    return s;
  }

  Mapped ask(const Json& request) {
    KanbanBridge bridge(frame_settings());
    auto r = test::run_sync(run_kanban_bridge(bridge, request));
    if (r) return {r->dump(), 200};
    return kanban_bridge_error_response(r.error());
  }

  const ft::FakeHome& home() const { return fake_.home(); }
  void rules(const Json& list) { ft::set_rules(home(), list); }
  std::vector<Json> calls(std::string_view function = {}) const { return ft::module_calls(home(), kModule, function); }
  Json last_exit() const {
    auto exits = ft::read_calls(home(), "interp", "exiting");
    return exits.empty() ? Json() : exits.back();
  }
  // Every connection the module handed out was closed by the frame
  // (`refused` connect calls raised instead).
  void expect_connections_closed(std::size_t refused = 0) const {
    std::size_t first_closes = 0;
    for (const auto& c : calls("connection.close")) {
      if (!c.value("already_closed", true)) ++first_closes;
    }
    EXPECT_EQ(first_closes + refused, calls("connect").size());
  }
  bool board_dir_exists(const std::string& slug) const {
    return fs::exists(home().tovrin_home / "kanban" / "boards" / slug / "board.json");
  }

  ft::FakeTovrin fake_;
};

TEST_F(KanbanBridgeFrame, MissingModuleAnswersBeforeTheRequestIsRead) {
  struct Case {
    const char* name;
    Json do_steps;
    std::string message;  // the start of the message: the rest is Python's
  };
  const std::vector<Case> cases = {
      {"missing", {{"missing", true}}, "kanban bridge failed: bridge_error: failed to import tovrin_cli.kanban_db: "},
      // A code on the import failure does not replace bridge_error.
      {"raises", {{"raise", {{"type", "OSError"}, {"message", "disk gone"}, {"code", "not_found"}}}},
       "kanban bridge failed: bridge_error: failed to import tovrin_cli.kanban_db: disk gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rules(Json::array({import_rule(kModule, c.do_steps)}));
    auto answer = ask({{"op", "board"}, {"board", "ops"}});
    EXPECT_EQ(answer.second, 502);
    EXPECT_EQ(answer.first.substr(0, c.message.size()), c.message);
    Json exit = last_exit();
    EXPECT_EQ(exit["code"], 0);
    EXPECT_EQ(exit["details"]["stdin_read"], "");
  }
}

TEST_F(KanbanBridgeFrame, ContractDriftAnswersEveryOp) {
  rules(Json::array({import_rule(kModule, {{"missing_attrs", {"list_boards", "connect"}}}),
                     import_rule("tovrin_cli.kanban_db_connect", {{"missing", true}})}));
  const std::vector<Json> requests = {
      {{"op", "private_api_contract"}},
      {{"op", "boards"}},
      {{"op", "board"}, {"board", "ops"}},
      {{"op", "create"}, {"board", "fresh"}},
      {{"board", "nowhere"}},
  };
  for (const auto& request : requests) {
    SCOPED_TRACE(request.dump());
    EXPECT_EQ(ask(request), Mapped(kDrift, 502));
    EXPECT_EQ(last_exit()["code"], 0);
  }
  EXPECT_TRUE(calls("init_db").empty());
  EXPECT_TRUE(calls("create_board").empty());
  EXPECT_FALSE(board_dir_exists("fresh"));
}

TEST_F(KanbanBridgeFrame, BoardResolutionTable) {
  struct Case {
    Json request;
    Mapped answer;
    std::optional<Json> init_db_board;  // none: the connection was never prepared
    bool checks_existence;
  };
  const std::vector<Case> cases = {
      {{{"op", "nothing"}, {"board", ""}}, {"kanban bridge failed: bad_request: unknown op: nothing", 400}, Json(), false},
      {{{"op", "nothing"}}, {"kanban bridge failed: bad_request: unknown op: nothing", 400}, Json(), false},
      {{{"board", "ops"}}, {"kanban bridge failed: bad_request: unknown op: None", 400}, Json("ops"), true},
      {{{"op", "board"}, {"board", "Missing"}},
       {"kanban bridge failed: bad_request: board 'missing' does not exist", 400}, std::nullopt, true},
      // An unknown op with an unknown board reports the board.
      {{{"op", "nothing"}, {"board", "missing"}},
       {"kanban bridge failed: bad_request: board 'missing' does not exist", 400}, std::nullopt, true},
      // Op create makes the board it names before the op runs (here the
      // stand-in refuses the task itself: it has no title).
      {{{"op", "create"}, {"board", "made"}}, {"kanban bridge failed: error: task title is required", 502},
       Json("made"), true},
      {{{"op", "create"}, {"board", "kept-out"}, {"allow_create_board", false}},
       {"kanban bridge failed: bad_request: board 'kept-out' does not exist", 400}, std::nullopt, true},
      {{{"op", "nothing"}, {"board", " Default "}}, {"kanban bridge failed: bad_request: unknown op: nothing", 400},
       Json("default"), false},
      {{{"op", "nothing"}, {"board", "../x"}}, {"kanban bridge failed: error: invalid board slug: '../x'", 502},
       std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    const std::size_t inits_before = calls("init_db").size();
    const std::size_t checks_before = calls("board_exists").size();
    EXPECT_EQ(ask(c.request), c.answer);
    auto inits = calls("init_db");
    if (c.init_db_board) {
      ASSERT_EQ(inits.size(), inits_before + 1);
      EXPECT_EQ(inits.back()["kwargs"], Json({{"board", *c.init_db_board}}));
    } else {
      EXPECT_EQ(inits.size(), inits_before);
    }
    EXPECT_EQ(calls("board_exists").size() > checks_before, c.checks_existence);
    EXPECT_EQ(last_exit()["code"], 0);
  }
  EXPECT_TRUE(board_dir_exists("made"));
  EXPECT_FALSE(board_dir_exists("kept-out"));
  EXPECT_EQ(calls("create_board").size(), 1u);
  expect_connections_closed();
}

TEST_F(KanbanBridgeFrame, EveryEndingIsOneAnswerAndExitZero) {
  struct Case {
    const char* name;
    Json rules;
    Json request;
    Mapped answer;
  };
  const Json unknown = {{"op", "nothing"}, {"board", "ops"}};
  const std::vector<Case> cases = {
      {"malformed request", Json::array(), nullptr,
       {"kanban bridge failed: error: 'NoneType' object has no attribute 'get'", 502}},
      {"plain exception", Json::array({call_rule("init_db", {{"raise", {{"type", "ValueError"}, {"message", "disk full"}}}})}),
       unknown, {"kanban bridge failed: error: disk full", 502}},
      {"exception with a code",
       Json::array({call_rule("connect", {{"raise", {{"type", "LookupError"}, {"message", "pinned elsewhere"},
                                                     {"code", "not_found"}, {"class", "BoardPinned"}}}})}),
       unknown, {"kanban bridge failed: not_found: pinned elsewhere", 404}},
      {"refusal after the connection", Json::array(), unknown,
       {"kanban bridge failed: bad_request: unknown op: nothing", 400}},
      // Whatever the module prints goes to standard error, never beside the answer.
      {"module printing on stdout", Json::array({call_rule("init_db", {{"stdout", "noise from the module\n"}})}),
       unknown, {"kanban bridge failed: bad_request: unknown op: nothing", 400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rules(c.rules);
    EXPECT_EQ(ask(c.request), c.answer);
    EXPECT_EQ(last_exit()["code"], 0);
  }
  expect_connections_closed(1);

  rules(Json::array());
  auto contract = ask({{"op", "private_api_contract"}, {"board", "missing"}});
  ASSERT_EQ(contract.second, 200) << contract.first;
  Json value = Json::parse(contract.first);
  EXPECT_EQ(value["boundary"], "temporary-tovrin-kanban-adapter");
  EXPECT_EQ(value["required_public_api"].size(), 30u);
  EXPECT_EQ(value["required_private_helpers"], Json({"_normalize_board_slug", "_end_run"}));
  EXPECT_EQ(value["failure_modes"].size(), 8u);
  EXPECT_EQ(value["canonical_lifecycle_fields"].size(), 11u);
  EXPECT_EQ(value["version_assumptions"].size(), 3u);
  EXPECT_EQ(value["private_api_drift_checked"], true);
}

TEST_F(KanbanBridgeFrame, ConnectComesFromTheConnectModuleWhenTheKanbanModuleLacksIt) {
  rules(Json::array({import_rule(kModule, {{"missing_attrs", {"connect"}}})}));
  EXPECT_EQ(ask({{"op", "nothing"}, {"board", "ops"}}),
            Mapped("kanban bridge failed: bad_request: unknown op: nothing", 400));
  auto connects = ft::module_calls(home(), "tovrin_cli.kanban_db_connect", "connect");
  ASSERT_EQ(connects.size(), 1u);
  EXPECT_EQ(connects[0]["kwargs"], Json({{"board", "ops"}}));
  EXPECT_TRUE(calls("connect").empty());
  EXPECT_EQ(calls("connection.close").size(), 1u);
}

// The script run directly, with both streams kept: the answer alone on
// standard output, the traceback on standard error.
TEST_F(KanbanBridgeFrame, TracebacksStayOnStandardError) {
  struct Case {
    const char* name;
    Json rules;
    std::string input;
    std::string stdout_text;
    std::string stderr_part;
  };
  const std::vector<Case> cases = {
      {"empty request", Json::array(), "",
       "{\"ok\": false, \"error\": \"Expecting value: line 1 column 1 (char 0)\", \"code\": \"error\"}\n",
       "JSONDecodeError"},
      {"module exception",
       Json::array({call_rule("init_db", {{"stdout", "noise\n"}, {"raise", {{"type", "KeyError"}, {"message", "k"}}}})}),
       R"({"op":"board","board":"ops"})", "{\"ok\": false, \"error\": \"'k'\", \"code\": \"error\"}\n", "noise\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rules(c.rules);
    core::process::Command cmd((home().install / "venv/bin/python").string());
    cmd.arg("-c").arg(std::string(embedded::kanban_bridge_script()));
    cmd.env("HOME", home().home.string())
        .env("TOVRIN_HOME", home().tovrin_home.string())
        .env("PYTHONPATH", home().install.string());
    cmd.stdin_mode = core::process::StdinMode::kPipe;
    core::process::RunOptions options;
    options.input = c.input;
    options.deadline = std::chrono::seconds(120);
    auto out = test::run_sync(core::process::run(std::move(cmd), options));
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(out->status.to_string(), "exit status: 0");
    EXPECT_EQ(out->stdout_bytes, c.stdout_text);
    EXPECT_NE(out->stderr_bytes.find("Traceback"), std::string::npos) << out->stderr_bytes;
    EXPECT_NE(out->stderr_bytes.find(c.stderr_part), std::string::npos) << out->stderr_bytes;
  }
}

}  // namespace
}  // namespace ombrel::kanban
