// The kanban bridge runner against the bare spawner, side by side in one run.
// The interpreter is a trivial one (a shell script that reads its input and
// answers one success line), so what is measured is the runner's own cost:
// resolving the interpreter and paths, the slot, the bounded write and
// capture, and the decode.
//
//   BM_BareRun/1          200 sequential core::process::run calls of the same
//                         program with the same arguments, pipes and input,
//                         no decode: the floor.
//   BM_KanbanBridge/1     200 sequential run_kanban_bridge calls.
//   BM_BareRun/20         20 runs at once on one io_context, 10 rounds.
//   BM_KanbanBridge/20    20 bridge calls at once, 10 rounds.
//
// The embedded script itself, on the stand-in's interpreter and kanban module
// (real SQLite board files), one call per iteration:
//   BM_ImportKanbanModule   python3 -c "import tovrin_cli.kanban_db" with the
//                           same PYTHONPATH: the floor.
//   BM_ScriptContract       op private_api_contract through the runner.
//   BM_ScriptEmptyBoard     op board on an empty board through the runner.
//   BM_ScriptDiagnostics/N  op diagnostics on a board of N tasks with 20
//                           events each, N = 100 beside N = 2000.
//   BM_ScriptBulk/N         op bulk updating N ids (100 and 1,000) of a
//                           1,000-task board through the runner.
//
// The task view at two board sizes, in the same run:
//   BM_ListTasks/100     op list_tasks on a board of 100 tasks.
//   BM_ListTasks/2000    the same on 2,000 tasks: at most 25x the 100-task time.
//   BM_Board/100         op board on the same 100-task board.
//   BM_Board/2000        the same on 2,000 tasks: at most 25x the 100-task time.
// Every task has 20 events; a third are blocked (their blocker text comes
// from the events, the runs or the body), and a third hang under a parent.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "api/settings/kanban_settings.hpp"
#include "core/process/run.hpp"
#include "embedded/scripts.hpp"
#include "json/writer.hpp"
#include "kanban/bridge/bridge.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using ombrel::kanban::KanbanBridge;
using ombrel::kanban::KanbanSettings;

constexpr int kRuns = 200;

struct Install {
  Install() {
    std::string pattern = (fs::temp_directory_path() / "ombrel-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root = pattern;
    fs::create_directories(root / "install/venv/bin");
    python = root / "install/venv/bin/python";
    std::ofstream(python) << "#!/bin/sh\ncat >/dev/null\nprintf '{\"ok\": true, \"value\": {\"n\": 1}}\\n'\n";
    ::chmod(python.c_str(), 0755);
  }
  ~Install() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path root;
  fs::path python;
};

const Install& install() {
  static const Install the_install;
  return the_install;
}

KanbanSettings settings() {
  std::map<std::string, std::string> vars = {{"HOME", install().root.string()},
                                              {"TOVRIN_AGENT_DIR", (install().root / "install").string()}};
  KanbanSettings s = ombrel::api::read_kanban_settings(ombrel::test::lookup_of(vars), 1.0);
  return s;
}

const nlohmann::json kRequest = {{"op", "detail"}, {"task_id", "t1"}, {"board", nullptr}};

ombrel::core::process::Command bare_command() {
  ombrel::core::process::Command command(install().python.string());
  command.arg("-c").arg(std::string(ombrel::embedded::kanban_bridge_script()));
  command.cwd = (install().root / "install").string();
  command.env("HOME", install().root.string())
      .env("TOVRIN_HOME", (install().root / ".tovrin").string())
      .env("TOVRIN_ROOT", (install().root / ".tovrin").string())
      .env("PYTHONPATH", (install().root / "install").string());
  command.stdin_mode = ombrel::core::process::StdinMode::kPipe;
  return command;
}

// `per_round` tasks at once, `rounds` times; every task must succeed.
template <class Task>
void run_rounds(benchmark::State& state, int per_round, Task task, int runs = kRuns) {
  const int rounds = runs / per_round;
  for (auto _ : state) {
    bool failed = false;
    for (int round = 0; round < rounds; ++round) {
      asio::io_context io;
      for (int i = 0; i < per_round; ++i) {
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
          if (!co_await task()) failed = true;
        }, asio::detached);
      }
      io.run();
    }
    if (failed) state.SkipWithError("a run failed");
  }
  state.counters["per_run_us"] = benchmark::Counter(static_cast<double>(state.iterations()) * rounds * per_round,
                                                    benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BareRun(benchmark::State& state) {
  const auto command = bare_command();
  run_rounds(state, static_cast<int>(state.range(0)), [&]() -> asio::awaitable<bool> {
    ombrel::core::process::RunOptions options;
    options.input = ombrel::json::dump(kRequest);
    auto r = co_await ombrel::core::process::run(command, std::move(options));
    co_return r && !r->stdout_bytes.empty();
  });
}

void BM_KanbanBridge(benchmark::State& state) {
  KanbanBridge bridge(settings());
  run_rounds(state, static_cast<int>(state.range(0)), [&]() -> asio::awaitable<bool> {
    auto r = co_await ombrel::kanban::run_kanban_bridge(bridge, kRequest);
    co_return r.has_value();
  });
}

// A platform HOME on the stand-in with one empty board, "ops".
const ombrel::test::fake_tovrin::FakeTovrin& platform() {
  static const ombrel::test::fake_tovrin::FakeTovrin the_platform(
      nlohmann::json{{"kanban", {{"boards", {{"ops", nlohmann::json::object()}}}}}});
  return the_platform;
}

KanbanSettings platform_settings() {
  KanbanSettings s = ombrel::api::read_kanban_settings(ombrel::test::lookup_of(platform().env()), 1.0);
  return s;
}

void BM_ImportKanbanModule(benchmark::State& state) {
  const auto& home = platform().home();
  ombrel::core::process::Command command("/usr/bin/python3");
  command.arg("-c").arg("import tovrin_cli.kanban_db");
  command.cwd = home.install.string();
  command.env("HOME", home.home.string())
      .env("TOVRIN_HOME", home.tovrin_home.string())
      .env("TOVRIN_ROOT", home.tovrin_home.string())
      .env("PYTHONPATH", home.install.string());
  run_rounds(state, 1, [&]() -> asio::awaitable<bool> {
    auto r = co_await ombrel::core::process::run(command);
    co_return r && r->status.success();
  }, 1);
}

// Until the board ops exist, op board ends at the unknown-op refusal, after
// the contract check, the board resolution and the connection.
bool answered(const std::expected<nlohmann::json, ombrel::kanban::KanbanBridgeError>& r) {
  return r.has_value() || r.error().text.find("unknown op: board") != std::string::npos;
}

void BM_ScriptContract(benchmark::State& state) {
  KanbanBridge bridge(platform_settings());
  run_rounds(state, 1, [&]() -> asio::awaitable<bool> {
    auto r = co_await ombrel::kanban::run_kanban_bridge(bridge, {{"op", "private_api_contract"}});
    co_return r.has_value();
  }, 1);
}

void BM_ScriptEmptyBoard(benchmark::State& state) {
  KanbanBridge bridge(platform_settings());
  run_rounds(state, 1, [&]() -> asio::awaitable<bool> {
    auto r = co_await ombrel::kanban::run_kanban_bridge(bridge, {{"op", "board"}, {"board", "ops"}});
    co_return answered(r);
  }, 1);
}

// `n` tasks, 20 events each; every third blocked with a different source for
// its blocker text, every third the child of the task before it.
nlohmann::json list_board(int n) {
  nlohmann::json tasks = nlohmann::json::array(), events = nlohmann::json::array();
  nlohmann::json runs = nlohmann::json::array(), links = nlohmann::json::array();
  const char* kinds[] = {"created", "claimed", "edited", "note", "commented"};
  for (int i = 0; i < n; ++i) {
    const std::string id = "t" + std::to_string(i);
    const bool blocked = i % 3 == 0;
    nlohmann::json task = {{"id", id}, {"status", blocked ? "blocked" : (i % 3 == 1 ? "todo" : "running")},
                           {"priority", i % 10}, {"created_at", 1767225600 + i}, {"tenant", "team"}};
    if (blocked && i % 9 == 6) task["body"] = "Context: build\nAsk: approve the deploy window";
    tasks.push_back(std::move(task));
    for (int e = 0; e < 20; ++e) {
      nlohmann::json payload = {{"step", e}};
      if (blocked && i % 9 == 0 && e == 19) payload = {{"reason", "Jenkins PR build failed"}};
      events.push_back({{"task_id", id}, {"kind", blocked && e == 19 ? "blocked" : kinds[e % 5]},
                        {"created_at", 1767225600 + i + e}, {"payload", payload}});
    }
    if (blocked && i % 9 == 3) runs.push_back({{"task_id", id}, {"ended_at", 1767230000}, {"error", "OOM at step 3"}});
    if (i % 3 == 1) links.push_back(nlohmann::json::array({"t" + std::to_string(i - 1), id}));
  }
  return {{"tasks", tasks}, {"events", events}, {"runs", runs}, {"links", links}};
}

const ombrel::test::fake_tovrin::FakeTovrin& list_platform() {
  static const ombrel::test::fake_tovrin::FakeTovrin the_platform(
      nlohmann::json{{"kanban", {{"boards", {{"small", list_board(100)}, {"large", list_board(2000)}}}}}});
  return the_platform;
}

void BM_ListTasks(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  KanbanSettings s = ombrel::api::read_kanban_settings(ombrel::test::lookup_of(list_platform().env()), 1.0);
  KanbanBridge bridge(std::move(s));
  const nlohmann::json request = {{"op", "list_tasks"}, {"board", n == 100 ? "small" : "large"}};
  run_rounds(state, 1, [&]() -> asio::awaitable<bool> {
    auto r = co_await ombrel::kanban::run_kanban_bridge(bridge, request);
    co_return r.has_value() && r->is_array() && r->size() == static_cast<std::size_t>(n);
  }, 1);
}

// Op board on the same two boards: every card of the view, plus the
// tenants, assignees and newest event id the view adds.
void BM_Board(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  KanbanSettings s = ombrel::api::read_kanban_settings(ombrel::test::lookup_of(list_platform().env()), 1.0);
  KanbanBridge bridge(std::move(s));
  const nlohmann::json request = {{"op", "board"}, {"board", n == 100 ? "small" : "large"}};
  run_rounds(state, 1, [&]() -> asio::awaitable<bool> {
    auto r = co_await ombrel::kanban::run_kanban_bridge(bridge, request);
    if (!r.has_value() || !r->is_object() || !r->contains("columns")) co_return false;
    std::size_t cards = 0;
    for (const auto& column : (*r)["columns"]) cards += column["tasks"].size();
    co_return cards == static_cast<std::size_t>(n);
  }, 1);
}

// Op diagnostics on a board of `tasks` tasks with 20 events each (statuses
// and event kinds mixed so every check of the op has work), through the
// runner on the stand-in; BM_ScriptDiagnostics/100 beside /2000 in one run.
nlohmann::json diagnostics_board(int tasks) {
  static const char* const kStatuses[] = {"ready", "todo", "blocked", "done", "triage", "running", "review"};
  static const char* const kKinds[] = {"created", "assigned", "claimed", "heartbeat", "deployed", "merged"};
  nlohmann::json board = {{"tasks", nlohmann::json::array()}, {"events", nlohmann::json::array()}};
  for (int t = 0; t < tasks; ++t) {
    const std::string id = "t" + std::to_string(t);
    board["tasks"].push_back({{"id", id}, {"status", kStatuses[t % 7]}, {"body", t % 11 == 0 ? "active_pr" : "work"},
                              {"assignee", "p" + std::to_string(t % 5)}});
    for (int e = 0; e < 20; ++e) {
      board["events"].push_back({{"task_id", id}, {"kind", kKinds[(t + e) % 6]}, {"created_at", 1000 + e}});
    }
  }
  return board;
}

const ombrel::test::fake_tovrin::FakeTovrin& diagnostics_platform() {
  static const ombrel::test::fake_tovrin::FakeTovrin the_platform(nlohmann::json{
      {"kanban", {{"boards", {{"d100", diagnostics_board(100)}, {"d2000", diagnostics_board(2000)}}}}}});
  return the_platform;
}

void BM_ScriptDiagnostics(benchmark::State& state) {
  KanbanSettings s = ombrel::api::read_kanban_settings(ombrel::test::lookup_of(diagnostics_platform().env()), 1.0);
  KanbanBridge bridge(std::move(s));
  const nlohmann::json request = {{"op", "diagnostics"}, {"board", "d" + std::to_string(state.range(0))}};
  run_rounds(state, 1, [&]() -> asio::awaitable<bool> {
    auto r = co_await ombrel::kanban::run_kanban_bridge(bridge, request);
    co_return r.has_value() && r->value("count", 0) > 0;
  }, 1);
}
// Op bulk: one update payload applied to every id of a board of 1,000 tasks
// (each id its own lookup and its own write transaction).
const ombrel::test::fake_tovrin::FakeTovrin& bulk_platform() {
  static const ombrel::test::fake_tovrin::FakeTovrin the_platform([] {
    nlohmann::json tasks = nlohmann::json::array();
    for (int i = 0; i < 1000; ++i) tasks.push_back({{"id", "t" + std::to_string(i)}});
    return nlohmann::json{{"kanban", {{"boards", {{"bulk", {{"tasks", std::move(tasks)}}}}}}}};
  }());
  return the_platform;
}

void BM_ScriptBulk(benchmark::State& state) {
  KanbanSettings s = ombrel::api::read_kanban_settings(ombrel::test::lookup_of(bulk_platform().env()), 1.0);
  KanbanBridge bridge(std::move(s));
  nlohmann::json ids = nlohmann::json::array();
  for (int i = 0; i < state.range(0); ++i) ids.push_back("t" + std::to_string(i));
  const nlohmann::json request = {{"op", "bulk"}, {"board", "bulk"}, {"ids", ids}, {"archive", false},
                                  {"payload", {{"priority", "high"}, {"assignee", "worker-a"}}}};
  run_rounds(state, 1, [&]() -> asio::awaitable<bool> {
    auto r = co_await ombrel::kanban::run_kanban_bridge(bridge, request);
    co_return r.has_value() && (*r)["results"].size() == ids.size() && (*r)["results"].back()["ok"] == true;
  }, 1);
}

}  // namespace

BENCHMARK(BM_ListTasks)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Board)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ImportKanbanModule)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK(BM_ScriptContract)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK(BM_ScriptEmptyBoard)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(40);
BENCHMARK(BM_BareRun)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_KanbanBridge)->Arg(1)->Arg(20)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(BM_ScriptDiagnostics)->Arg(100)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK(BM_ScriptBulk)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
