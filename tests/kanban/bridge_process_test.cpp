#include "api/settings/kanban_settings.hpp"
#include "kanban/bridge/bridge.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "embedded/scripts.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace ombrel::kanban {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace ft = test::fake_tovrin;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Result = std::expected<Json, KanbanBridgeError>;

// Gone, or a zombie nobody has reaped yet.
bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// No live process has `pgid` as its group.
bool group_gone(pid_t pgid) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    fields >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') return false;
  }
  return true;
}

std::pair<std::string, std::uint16_t> mapped(const Result& r) {
  if (r) return {r->dump(), 200};
  return kanban_bridge_error_response(r.error());
}

// The stand-in's install, which holds the kanban module, and its interpreter.
class KanbanBridgeProcess : public ::testing::Test {
 protected:
  // An empty kanban module and no connect module beside it.
  KanbanBridgeProcess()
      : fake_(Json{{"files", {{".tovrin/tovrin-agent/tovrin_cli/kanban_db.py", ""}}},
                   {"install", {{"variant", "full"}, {"omit", {"tovrin_cli/kanban_db_connect.py"}}}}}) {}

  KanbanSettings settings() const {
    KanbanSettings s = api::read_kanban_settings(test::lookup_of(fake_.env()), 1.0);
    return s;
  }
  Result call(KanbanBridge& bridge, Json request) { return test::run_sync(bridge.run(std::move(request))); }
  void rules(Json do_steps) { ft::set_rules(home(), Json::array({{{"id", "r"}, {"surface", "interp"}, {"do", do_steps}}})); }
  const ft::FakeHome& home() const { return fake_.home(); }
  std::vector<Json> interp_calls(std::string_view kind) const { return ft::read_calls(home(), "interp", kind); }
  std::optional<Json> wait_grandchild() const {
    return ft::wait_for_call(home(), [](const Json& r) { return r.value("surface", "") == "grandchild"; }, 60s);
  }

  ft::FakeTovrin fake_;
};

TEST_F(KanbanBridgeProcess, ChildGetsScriptEnvironmentFolderGroupAndRequest) {
  rules({{"read_stdin", true}, {"stdout", "\n{\"ok\": true, \"value\": {\"b\": [1], \"a\": \"x\"}}\n"}});
  KanbanBridge bridge(settings());
  auto r = call(bridge, Json{{"op", "board"}, {"board", "main"}, {"include_archived", false}, {"tenant", nullptr}});
  ASSERT_TRUE(r) << mapped(r).first;
  EXPECT_EQ(r->dump(), R"({"a":"x","b":[1]})");

  const std::string h = home().home.string();
  const std::string install = home().install.string();
  auto calls = interp_calls("call");
  ASSERT_EQ(calls.size(), 1u);
  const Json& c = calls[0];
  EXPECT_EQ(c["argv"], Json::array({install + "/venv/bin/python", "-c", std::string(embedded::kanban_bridge_script())}));
  EXPECT_EQ(c["cwd"], fs::canonical(install).string());
  EXPECT_EQ(c["env"]["HOME"], h);
  EXPECT_EQ(c["env"]["TOVRIN_HOME"], h + "/.tovrin");
  EXPECT_EQ(c["env"]["TOVRIN_ROOT"], h + "/.tovrin");
  EXPECT_EQ(c["env"]["PYTHONPATH"], install);
  EXPECT_EQ(c["pgid"], c["pid"]);
  EXPECT_EQ(c["stdin"]["kind"], "pipe");
  auto exits = interp_calls("exiting");
  ASSERT_EQ(exits.size(), 1u);
  EXPECT_EQ(exits[0]["details"]["stdin_read"], R"({"board":"main","include_archived":false,"op":"board","tenant":null})");

  // Without an install holding the kanban module: the agent home is the
  // folder, the module path is empty, and a detail request names no board.
  fs::remove(home().install / "tovrin_cli/kanban_db.py");
  rules({{"read_stdin", true}, {"stdout", "{\"ok\": true}"}});
  auto detail = test::run_sync(kanban_bridge_task_detail(bridge, "t1", std::nullopt));
  ASSERT_TRUE(detail) << mapped(detail).first;
  EXPECT_EQ(*detail, Json(nullptr));
  calls = interp_calls("call");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1]["cwd"], fs::canonical(home().tovrin_home).string());
  EXPECT_EQ(calls[1]["env"]["PYTHONPATH"], "");
  exits = interp_calls("exiting");
  ASSERT_EQ(exits.size(), 2u);
  EXPECT_EQ(exits[1]["details"]["stdin_read"], R"({"board":null,"op":"detail","task_id":"t1"})");
}

TEST_F(KanbanBridgeProcess, EmbeddedScriptRunsAndReportsTheModuleItFinds) {
  KanbanBridge bridge(settings());
  // The install's kanban module is empty: the whole contract is missing.
  auto drift = mapped(call(bridge, Json{{"op", "private_api_contract"}}));
  EXPECT_EQ(drift.second, 502);
  EXPECT_EQ(drift.first.rfind("kanban bridge failed: private_api_drift: Tovrin kanban_db contract drift: missing "
                              "public=['DEFAULT_BOARD', 'board_exists', ",
                              0),
            0u)
      << drift.first;
  EXPECT_NE(drift.first.find("'write_board_metadata', 'connect'], private=['_normalize_board_slug', '_end_run']"),
            std::string::npos)
      << drift.first;

  std::ofstream(home().install / "tovrin_cli/kanban_db.py") << "raise ImportError('broken install')\n";
  auto broken = mapped(call(bridge, Json{{"op", "board"}}));
  EXPECT_EQ(broken, std::make_pair(std::string("kanban bridge failed: bridge_error: failed to import "
                                               "tovrin_cli.kanban_db: broken install"),
                                   std::uint16_t{502}));
}

TEST_F(KanbanBridgeProcess, ChildThatExitsWithoutReadingFailsTheWrite) {
  rules({{"exit", 0}});
  KanbanBridge bridge(settings());
  auto r = mapped(call(bridge, Json{{"op", "create"}, {"payload", std::string(100 * 1024, 'x')}}));
  EXPECT_EQ(r.second, 502);
  EXPECT_EQ(r.first.rfind("failed to spawn Python kanban bridge: ", 0), 0u) << r.first;
}

TEST_F(KanbanBridgeProcess, TimeoutStopsTheGroup) {
  struct Case {
    std::string name;
    bool ignore_term;
  };
  // A child that ends on TERM, and one that ignores it and needs KILL; each
  // starts a grandchild in its group before it reads its request, so the
  // deadline, counted from the end of the write, starts only once both run.
  for (const auto& c : {Case{"ends on TERM", false}, Case{"ignores TERM", true}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(home().call_log);
    Json steps = Json::array();
    if (c.ignore_term) steps.push_back({{"ignore_sigterm", true}});
    steps.push_back({{"grandchild", {{"seconds", 600}}}});
    steps.push_back({{"read_stdin", true}});
    steps.push_back({{"hang", true}});
    rules(steps);
    KanbanSettings s = settings();
    s.deadline = 1s;
    s.terminate_grace = 1500ms;
    s.write_timeout = 120s;
    KanbanBridge bridge(s);
    const auto started = std::chrono::steady_clock::now();
    auto r = mapped(call(bridge, Json{{"op", "board"}, {"payload", std::string(1024 * 1024, 'x')}}));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r, std::make_pair(std::string("kanban bridge failed: bridge_timeout: exceeded 1 seconds"),
                                std::uint16_t{502}));
    auto child = interp_calls("call");
    ASSERT_EQ(child.size(), 1u);
    const pid_t child_pid = child[0]["pid"].get<pid_t>();
    // Returned only after the child was reaped; nothing of its group is left.
    EXPECT_TRUE(process_gone(child_pid));
    EXPECT_TRUE(test::wait_until([&] { return group_gone(child_pid); })) << "a member of the group still runs";
    if (c.ignore_term) {
      // KILL came only after the grace.
      EXPECT_GE(elapsed, 2500ms);
    }
  }
}

TEST_F(KanbanBridgeProcess, ChildThatNeverReadsTimesOutOnTheWrite) {
  rules({{"hang", true}});
  KanbanSettings s = settings();
  s.deadline = 1s;
  s.write_timeout = 1s;
  s.terminate_grace = 100ms;
  KanbanBridge bridge(s);
  // More than a pipe holds: the write itself waits for the child.
  auto r = mapped(call(bridge, Json{{"op", "create"}, {"payload", std::string(1024 * 1024, 'x')}}));
  EXPECT_EQ(r, std::make_pair(std::string("kanban bridge failed: bridge_timeout: exceeded 1 seconds"),
                              std::uint16_t{502}));
  // A child slower to start than the bound may not have logged its call.
  for (const auto& child : interp_calls("call")) {
    EXPECT_TRUE(test::wait_until([&] { return group_gone(child["pid"].get<pid_t>()); }));
  }
}

TEST_F(KanbanBridgeProcess, FloodingChildIsStoppedAtTheDeadline) {
  rules({{"read_stdin", true}, {"stdout", {{"bytes", 1024 * 1024}, {"repeat", 1000000}, {"interval", 0.0001}}}});
  KanbanSettings s = settings();
  s.deadline = 1s;
  s.terminate_grace = 100ms;
  KanbanBridge bridge(s);
  EXPECT_EQ(mapped(call(bridge, Json{{"op", "board"}})).first, "kanban bridge failed: bridge_timeout: exceeded 1 seconds");
}

TEST_F(KanbanBridgeProcess, DeadlineFollowsTheDurationScale) {
  rules({{"hang", true}});
  KanbanSettings s = settings();
  s.duration_scale = 0.02;  // 130 s -> 2.6 s, 2 s -> 40 ms
  KanbanBridge bridge(s);
  EXPECT_EQ(bridge.deadline(), std::chrono::milliseconds(2600));
  EXPECT_EQ(bridge.terminate_grace(), std::chrono::milliseconds(40));
  auto r = mapped(call(bridge, Json{{"op", "board"}}));
  EXPECT_EQ(r.first, "kanban bridge failed: bridge_timeout: exceeded 2 seconds");
}

TEST_F(KanbanBridgeProcess, GrandchildHoldingStdoutDoesNotHoldTheReply) {
  rules({{"read_stdin", true},
         {"stdout", "{\"ok\": true, \"value\": 1}\n"},
         {"grandchild", {{"seconds", 600}, {"hold_stdout", true}}},
         {"exit", 0}});
  KanbanSettings s = settings();
  s.terminate_grace = 200ms;
  KanbanBridge bridge(s);
  auto r = call(bridge, Json{{"op", "stats"}});
  ASSERT_TRUE(r) << mapped(r).first;
  EXPECT_EQ(*r, Json(1));
  auto child = interp_calls("call");
  ASSERT_EQ(child.size(), 1u);
  // What the child left in its group is ended with it.
  EXPECT_TRUE(test::wait_until([&] { return group_gone(child[0]["pid"].get<pid_t>()); }));
}

TEST_F(KanbanBridgeProcess, OversizedOutputFails) {
  rules({{"read_stdin", true}, {"stdout", {{"bytes", 4096}}}});
  KanbanSettings s = settings();
  s.max_stdout = 1024;
  KanbanBridge bridge(s);
  EXPECT_EQ(mapped(call(bridge, Json{{"op", "board"}})).first,
            "kanban bridge failed: bridge_output_too_large: stdout exceeded 1024 bytes");
}

asio::awaitable<bool> run_until_stopped(KanbanBridge& bridge, std::shared_ptr<asio::steady_timer> stop) {
  using namespace asio::experimental::awaitable_operators;
  auto wait_stop = [stop]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    co_await stop->async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  auto outcome = co_await (bridge.run(Json{{"op", "board"}}) || wait_stop());
  co_return outcome.index() == 1;
}

TEST_F(KanbanBridgeProcess, AbandonedCallEndsTheWholeGroup) {
  rules({{"grandchild", {{"seconds", 600}}}, {"hang", true}});
  KanbanBridge bridge(settings());
  test::ContextThread ctx;
  auto stop = std::make_shared<asio::steady_timer>(ctx.executor(), std::chrono::steady_clock::time_point::max());
  auto abandoned = ctx.spawn(run_until_stopped(bridge, stop));
  auto grandchild = wait_grandchild();
  ASSERT_TRUE(grandchild);
  auto child = interp_calls("call");
  ASSERT_EQ(child.size(), 1u);
  // The client goes away.
  ctx.call([&] { stop->cancel(); });
  EXPECT_TRUE(test::get(abandoned));
  const pid_t child_pid = child[0]["pid"].get<pid_t>();
  const pid_t grandchild_pid = (*grandchild)["pid"].get<pid_t>();
  EXPECT_TRUE(test::wait_until([&] { return process_gone(child_pid) && process_gone(grandchild_pid); }));
  EXPECT_TRUE(test::wait_until([&] { return group_gone(child_pid); }));
}

TEST_F(KanbanBridgeProcess, AtMost32ChildrenAtOnce) {
  const fs::path release = home().home / "release";
  rules({{"read_stdin", true},
         {"wait_file", {{"path", release.string()}, {"seconds", 120}}},
         {"stdout", "{\"ok\": true, \"value\": \"done\"}"}});
  KanbanBridge bridge(settings());
  test::ContextThread ctx;
  std::vector<std::future<Result>> calls;
  for (int i = 0; i < 40; ++i) calls.push_back(ctx.spawn(bridge.run(Json{{"op", "board"}, {"n", i}})));
  ASSERT_TRUE(test::wait_until([&] { return interp_calls("call").size() >= 32; }));
  std::ofstream(release).put('\n');
  for (auto& f : calls) {
    auto r = test::get(f);
    ASSERT_TRUE(r) << mapped(r).first;
    EXPECT_EQ(*r, "done");
  }
  // Started and ended in log order: a child starts only once another has ended.
  int running = 0, most = 0, started = 0;
  for (const auto& record : ft::read_calls(home(), "interp")) {
    if (record["kind"] == "call") {
      ++started;
      most = std::max(most, ++running);
    } else if (record["kind"] == "exiting") {
      --running;
    }
  }
  EXPECT_EQ(started, 40);
  EXPECT_EQ(most, 32);
}

// An interpreter of our own that answers with the request it was given.
TEST(KanbanBridgeConcurrency, EachCallGetsItsOwnReply) {
  test::TempDir t;
  auto python = t.write("install/venv/bin/python", "#!/bin/sh\nprintf '{\"ok\": true, \"value\": '\ncat\nprintf '}'\n");
  ::chmod(python.c_str(), 0755);
  KanbanSettings s = api::read_kanban_settings(test::lookup_of({{"HOME", t.str()}, {"TOVRIN_AGENT_DIR", t.str() + "/install"}}), 1.0);
  KanbanBridge bridge(s);
  test::ContextThread ctx;
  std::vector<std::future<Result>> calls;
  for (int i = 0; i < 10; ++i) calls.push_back(ctx.spawn(bridge.run(Json{{"op", "detail"}, {"task_id", "t" + std::to_string(i)}})));
  for (int i = 0; i < 10; ++i) {
    auto r = test::get(calls[static_cast<std::size_t>(i)]);
    ASSERT_TRUE(r) << mapped(r).first;
    EXPECT_EQ(*r, (Json{{"op", "detail"}, {"task_id", "t" + std::to_string(i)}}));
  }
}

TEST(KanbanBridgeConcurrency, NoInterpreterStartsNothing) {
  test::TempDir t;
  KanbanSettings s = api::read_kanban_settings(test::lookup_of({{"HOME", t.str()}}), 1.0);
  KanbanBridge bridge(s);
  auto r = test::run_sync(bridge.run(Json{{"op", "board"}}));
  EXPECT_EQ(mapped(r), std::make_pair(std::string("kanban bridge failed: Tovrin bridge Python runtime missing"),
                                      std::uint16_t{502}));
}

}  // namespace
}  // namespace ombrel::kanban
