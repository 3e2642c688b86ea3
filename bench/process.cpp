// The spawner against the bare system calls, side by side in one run: 2,000
// starts and waits of /bin/true per iteration.
//
//   BM_PosixSpawnWaitpid  posix_spawn + waitpid, nothing else: the floor.
//   BM_SpawnerWait        core::process::spawn + Child::wait() on an
//                         io_context (pidfd), standard streams to /dev/null.
//   BM_SpawnerRun         core::process::run: both outputs captured through
//                         pipes, what the service's callers use.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/process/run.hpp"
#include "core/process/spawn.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
using ombrel::core::process::Command;
using ombrel::core::process::OutputMode;

constexpr int kSpawns = 2000;

void BM_PosixSpawnWaitpid(benchmark::State& state) {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  for (auto _ : state) {
    for (int i = 0; i < kSpawns; ++i) {
      pid_t pid = 0;
      if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
  state.counters["per_spawn_us"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSpawns, benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
}

void BM_SpawnerWait(benchmark::State& state) {
  Command command("/bin/true");
  command.stdout_mode = OutputMode::kNull;
  command.stderr_mode = OutputMode::kNull;
  for (auto _ : state) {
    asio::io_context io;
    bool failed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kSpawns; ++i) {
            auto child = ombrel::core::process::spawn(command);
            if (!child) {
              failed = true;
              co_return;
            }
            co_await child->wait();
          }
        },
        asio::detached);
    io.run();
    if (failed) state.SkipWithError("spawn");
  }
  state.counters["per_spawn_us"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSpawns, benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
}

void BM_SpawnerRun(benchmark::State& state) {
  for (auto _ : state) {
    asio::io_context io;
    bool failed = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (int i = 0; i < kSpawns; ++i) {
            auto r = co_await ombrel::core::process::run(Command("/bin/true"));
            if (!r) {
              failed = true;
              co_return;
            }
          }
        },
        asio::detached);
    io.run();
    if (failed) state.SkipWithError("run");
  }
  state.counters["per_spawn_us"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kSpawns, benchmark::Counter::kIsRate |
                                                                             benchmark::Counter::kInvert);
}

BENCHMARK(BM_PosixSpawnWaitpid)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpawnerWait)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpawnerRun)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
