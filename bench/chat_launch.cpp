// Readers of a running chat child.
//
//   The stdout pump with a no-op event sink over 100 MB of mixed console
//   output written into a pipe, beside a bare read loop over the same bytes
//   through the same kind of pipe (both with 4096-byte reads): the pump's
//   throughput as a share of the bare loop's.
//   One supervision round of 50 bound runs with nothing new: per run the
//   state.db tailer, an agent.log step and a reasoning-file step. Twice a
//   second, the readers' share of one CPU is 2 x (round time / 1 s).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "chat/texts/agent_log.hpp"
#include "chat/texts/agent_records.hpp"
#include "chat/supervise/output_pump.hpp"
#include "core/files/fs.hpp"
#include "core/sqlite.hpp"
#include "tovrin/state/state_db_tail.hpp"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace chat = ombrel::chat;
namespace runs = ombrel::runs;
namespace tovrin = ombrel::tovrin;

constexpr std::size_t kConsoleBytes = 100u << 20;

class NoActivity : public runs::RunActivityMarks {
 public:
  void mark_run_activity(std::uint64_t, std::string_view) override {}
  void mark_weak_run_activity(std::uint64_t, std::string_view) override {}
  void set_native_session_id(std::string_view) override {}
  std::uint64_t last_activity_time() const override { return 0; }
};

// Mostly answer text, with a tool start, a completion and a status line now
// and then, a reasoning box and a line above the 2049-byte cut.
const std::string& console_output() {
  static const std::string text = [] {
    std::string out;
    out.reserve(kConsoleBytes + 8192);
    std::size_t i = 0;
    while (out.size() < kConsoleBytes) {
      switch (i++ % 64) {
        case 7: out += "\u250a \U0001F4BB $ ls -la /srv/data\n"; break;
        case 8: out += "\u2713 listed 42 entries\n"; break;
        case 20: out += "\u26a0 context is getting long\n"; break;
        case 30: out += "\u250c\u2500 Reasoning\nweighing the options\n\u2514\u2500\u2500\n"; break;
        case 40: out += std::string(3000, 'z') + "\n"; break;
        default: out += "  The quarterly numbers show steady growth across every region we track.\r\n";
      }
    }
    return out;
  }();
  return text;
}

std::thread feed(int fd) {
  return std::thread([fd] {
    const std::string& text = console_output();
    std::size_t off = 0;
    while (off < text.size()) {
      ssize_t n = ::write(fd, text.data() + off, text.size() - off);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });
}

void BM_StdoutPump(benchmark::State& state) {
  console_output();
  runs::RunEventEmitter emit = [](std::string, ombrel::json::Value) -> asio::awaitable<void> { co_return; };
  auto activity = std::make_shared<NoActivity>();
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    std::thread writer = feed(fds[1]);
    asio::io_context io;
    std::size_t captured = 0;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          captured = (co_await chat::pump_child_stream(ombrel::core::UniqueFd(fds[0]), "stdout", emit, activity,
                                                           ombrel::core::real_clock(), ombrel::core::process_diag_output()))
                         .size();
        },
        asio::detached);
    io.run();
    writer.join();
    benchmark::DoNotOptimize(captured);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * console_output().size()));
}
BENCHMARK(BM_StdoutPump)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareReadLoop(benchmark::State& state) {
  console_output();
  for (auto _ : state) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    std::thread writer = feed(fds[1]);
    char buffer[4096];
    std::size_t total = 0;
    while (true) {
      ssize_t n = ::read(fds[0], buffer, sizeof buffer);
      if (n <= 0) break;
      total += static_cast<std::size_t>(n);
    }
    ::close(fds[0]);
    writer.join();
    benchmark::DoNotOptimize(total);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * console_output().size()));
}
BENCHMARK(BM_BareReadLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// The pump's line work alone, without a pipe: splitting, the reasoning-box
// filter and the classifier over the same 100 MB.
void BM_ClassifyOnly(benchmark::State& state) {
  const std::string& text = console_output();
  NoActivity activity;
  for (auto _ : state) {
    chat::OutputLineSplitter splitter;
    chat::OutputLineState line_state;
    std::size_t events = 0;
    for (std::size_t off = 0; off < text.size(); off += chat::kPumpReadBytes) {
      std::string_view chunk = std::string_view(text).substr(off, chat::kPumpReadBytes);
      const chat::LineTime now = chat::line_time(ombrel::core::real_clock());
      std::size_t pos = 0;
      std::string_view line;
      while (splitter.next(chunk, pos, line))
        events += chat::classify_raw_output_line(line_state, line, "stdout", activity, now).size();
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ClassifyOnly)->Unit(benchmark::kMillisecond);

// 50 profile homes, each with a state.db of 200 message rows for its session,
// an agent.log and a reasoning file, followed from their ends.
struct Runs {
  fs::path root;
  struct Run {
    fs::path home;
    chat::StateDbCursor cursor;
    chat::LogFollower agent_log;
    std::optional<chat::LogFollower> reasoning;
  };
  std::vector<Run> runs;

  Runs() {
    char templ[] = "/tmp/ombrel-bench-launch-XXXXXX";
    root = ::mkdtemp(templ);
    for (int r = 0; r < 50; ++r) {
      fs::path home = root / ("profile-" + std::to_string(r));
      fs::create_directories(home / "logs");
      std::string sid = "20250101_120000_" + std::string(6, static_cast<char>('a' + r % 6));
      auto db = ombrel::core::SqliteDb::open((home / "state.db").string(), 0x02 | 0x04);
      for (const char* sql :
           {"CREATE TABLE sessions (id TEXT PRIMARY KEY, model TEXT, billing_provider TEXT)",
            "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT, role TEXT, content TEXT, "
            "tool_calls TEXT, tool_name TEXT, reasoning TEXT, reasoning_content TEXT, timestamp REAL, active INTEGER)",
            "CREATE INDEX messages_session ON messages (session_id)", "BEGIN"}) {
        auto stmt = db->prepare(sql);
        (void)stmt->step();
      }
      auto session = db->prepare("INSERT INTO sessions (id, model, billing_provider) VALUES (?1, 'm', 'p')");
      (void)session->bind_text(1, sid);
      (void)session->step();
      for (int i = 0; i < 200; ++i) {
        auto row = db->prepare("INSERT INTO messages (session_id, role, content) VALUES (?1, 'assistant', 'text')");
        (void)row->bind_text(1, sid);
        (void)row->step();
      }
      (void)db->prepare("COMMIT")->step();
      std::ofstream(home / "logs/agent.log") << std::string(64 * 1024, 'l') << "\n";
      std::ofstream(home / "reasoning.jsonl") << "{}\n";
      Run run{home, *chat::new_state_db_cursor(tovrin::read_state_db_launch_mark(home), sid),
              chat::start_agent_log_tail(home / "logs/agent.log"), chat::start_reasoning_tail(home / "reasoning.jsonl")};
      chat::tail_state_db_activity(run.cursor, home);  // the route is known from here on
      runs.push_back(std::move(run));
    }
  }
  ~Runs() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

void BM_SupervisionRound(benchmark::State& state) {
  Runs runs;
  for (auto _ : state) {
    std::size_t found = 0;
    for (auto& run : runs.runs) {
      found += chat::tail_state_db_activity(run.cursor, run.home).size();
      found += chat::read_new_log_lines(run.agent_log, ombrel::core::file_system()).size();
      found += chat::read_new_log_lines(*run.reasoning, ombrel::core::file_system()).size();
    }
    if (found != 0) state.SkipWithError("a quiet run reported something");
  }
  // Two rounds a second: the share of one CPU the readers take.
  // (iterations / 2) per CPU second, inverted: 2 x CPU seconds per round.
  state.counters["cpu_share_at_2hz"] = benchmark::Counter(static_cast<double>(state.iterations()) / 2.0,
                                                          benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SupervisionRound)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
