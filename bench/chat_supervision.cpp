// The supervision's own cost: 50 supervised idle chat children, each bound
// to a native session (session-id file, a state.db of 200 rows, agent.log and
// a session transcript), for a window of wall time (60 s unless
// OMBREL_BENCH_WINDOW_SECONDS says otherwise). `cpu_share` is this process's
// CPU time (every thread, the blocking pool included; the children's own
// time excluded) over the window, in seconds per second: 0.05 is 5 % of one
// core. Run with the 500 ms fast tick (Arg 1) and with the fast tick off
// (Arg 0) side by side; heartbeats run every 15 s in both.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "chat/texts/agent_records.hpp"
#include "chat/supervise/run_supervision.hpp"
#include "chat/service.hpp"
#include "core/process/spawn.hpp"
#include "core/sqlite.hpp"
#include "store/service.hpp"
#include "store/app_store.hpp"
#include "voice/session/live_calls.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "support/store_service.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace chat = ombrel::chat;

constexpr int kRuns = 50;

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(usage.ru_utime) + secs(usage.ru_stime);
}

int window_seconds() {
  const char* text = std::getenv("OMBREL_BENCH_WINDOW_SECONDS");
  const int value = text ? std::atoi(text) : 0;
  return value > 0 ? value : 60;
}

struct BoundHome {
  fs::path home;
  std::string session;
  fs::path id_file;
};

BoundHome make_home(const fs::path& root, int index) {
  BoundHome h;
  h.home = root / ("profile-" + std::to_string(index));
  h.session = "20260101_120000_" + std::string(6 - std::to_string(index).size(), '0') + std::to_string(index) + "ab";
  fs::create_directories(h.home / "logs");
  fs::create_directories(h.home / "sessions");
  std::ofstream(h.home / "logs" / "agent.log") << "";
  std::ofstream(h.home / "sessions" / (h.session + ".json")) << "{\"session_id\":\"" << h.session << "\",\"messages\":[]}";
  h.id_file = h.home / "run.session-id";
  std::ofstream(h.id_file) << h.session;
  auto db = ombrel::core::SqliteDb::open((h.home / "state.db").string(), 0x02 | 0x04);
  for (const char* sql :
       {"CREATE TABLE sessions (id TEXT PRIMARY KEY, model TEXT, billing_provider TEXT)",
        "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, role TEXT, content TEXT, "
        "tool_calls TEXT, tool_name TEXT, reasoning TEXT, reasoning_content TEXT, timestamp REAL, active INTEGER)",
        "CREATE INDEX messages_session ON messages (session_id)", "BEGIN"}) {
    auto stmt = db->prepare(sql);
    (void)stmt->step();
  }
  auto session = db->prepare("INSERT INTO sessions (id, model, billing_provider) VALUES (?1, 'm', 'p')");
  (void)session->bind_text(1, h.session);
  (void)session->step();
  for (int i = 0; i < 200; ++i) {
    auto row = db->prepare("INSERT INTO messages (session_id, role, content) VALUES (?1, 'assistant', 'text')");
    (void)row->bind_text(1, h.session);
    (void)row->step();
  }
  auto commit = db->prepare("COMMIT");
  (void)commit->step();
  return h;
}

asio::awaitable<void> supervise(std::shared_ptr<chat::ChatService> chat, chat::SupervisedChild run,
                                chat::SupervisionTimings timings, std::shared_ptr<std::promise<void>> done) {
  (void)co_await chat::supervise_chat_child(*chat, std::move(run), timings);
  done->set_value();
}

void BM_IdleSupervisedRuns(benchmark::State& state) {
  const bool fast_tick = state.range(0) != 0;
  const fs::path root = fs::temp_directory_path() / ("ombrel-bench-supervision-" + std::to_string(::getpid()));
  fs::create_directories(root);
  std::vector<BoundHome> homes;
  for (int i = 0; i < kRuns; ++i) homes.push_back(make_home(root, i));
  // The runs are live and stoppable in a chat service of their own; their
  // events are not recorded (the sinks have no service).
  auto chat = std::make_shared<chat::ChatService>(
      ombrel::test::service_context_on(ombrel::core::real_clock()), ombrel::test::make_store_service(ombrel::store::make_store_handle(ombrel::store::default_app_store()), std::string()),
      std::make_shared<ombrel::voice::Calls>(), ombrel::test::chat_config_from_environment(), chat::ChatLaunchDeps{});

  for (auto _ : state) {
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);
    std::thread worker([&io] { io.run(); });
    chat::SupervisionTimings timings;
    if (!fast_tick) timings.fast_tick = std::chrono::hours(24);
    std::vector<pid_t> pids;
    std::vector<std::future<void>> finished;
    for (int i = 0; i < kRuns; ++i) {
      ombrel::core::process::Command command("/bin/sleep");
      command.arg("3600");
      auto child = ombrel::core::process::spawn(command);
      if (!child) {
        state.SkipWithError("spawn failed");
        break;
      }
      pids.push_back(child->pid());
      chat::SupervisedChild run;
      run.child = std::move(*child);
      run.turn.agent_id = "kivo";
      run.display_label = "Kivo";
      run.profile_home = homes[i].home;
      run.session_id_file = homes[i].id_file;
      run.agent_log_path = homes[i].home / "logs" / "agent.log";
      run.launch_mark = 0;  // every row counts as new once; then nothing is new
      run.resume_session_id = homes[i].session;
      run.turn.run_id = "bench-run-" + std::to_string(i);
      run.turn.sink.run_id = run.turn.run_id;
      run.turn.sink.clock = &chat->clock();
      auto done = std::make_shared<std::promise<void>>();
      finished.push_back(done->get_future());
      asio::co_spawn(io, supervise(chat, std::move(run), timings, done), asio::detached);
    }
    // The first rounds read the 200 rows once; the window starts after.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double cpu_before = cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(window_seconds()));
    const double cpu = cpu_seconds() - cpu_before;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    state.counters["cpu_share"] = cpu / wall;
    state.counters["cpu_seconds"] = cpu;
    for (pid_t pid : pids) ::kill(pid, SIGKILL);
    for (auto& f : finished) f.wait();
    guard.reset();
    worker.join();
  }
  fs::remove_all(root);
}
BENCHMARK(BM_IdleSupervisedRuns)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
