// The quick worker's round trip beside a bare line echo, and the vision probe
// through a ready worker beside its script path, side by side in one run.
//
//   BM_BareEcho/1         1,000 lines, one at a time, written to and read back
//                         from /usr/bin/python3 echoing each line (blocking
//                         pipe I/O): the floor.
//   BM_QuickWorkerAsk/1   1,000 ask_quick_worker round trips to a warm
//                         scripted worker (the stand-in's play on the same
//                         python3, quiet), one at a time.
//   BM_BareEcho/4         4 lines written, then 4 read back, 250 rounds.
//   BM_QuickWorkerAsk/4   4 asks at once, 250 rounds.
//   budget: each ask at most 1.5x its echo.
//
//   BM_VisionScript       check_model_supports_vision without a worker: the
//                         embedded script under the stand-in's interpreter.
//   BM_VisionWorker       the same through a ready worker of the profile.
//   budget: the worker path at most 0.1x the script path.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/process/spawn.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "voice/quick/quick_worker.hpp"
#include "voice/vision/vision_probe.hpp"
#include "support/service_context.hpp"

namespace {

namespace asio = boost::asio;
namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

constexpr int kRoundTrips = 1000;

const ft::FakeTovrin& platform() {
  static const ft::FakeTovrin the_platform = [] {
    Json spec = {{"rules",
                  Json::array({{{"id", "worker"},
                                {"surface", "interp"},
                                {"match", {{"script", {{"contains", "OM_QUICK_FD"}}}}},
                                {"do", {{"quick_worker",
                                         {{"quiet", true},
                                          {"ops", {{"sees_images", {{"reply", {{"kind", "sees"}, {"sees", true}}}}}}}}}}}}})},
                 {"lifetime", 600}};
    return ft::FakeTovrin(spec);
  }();
  return the_platform;
}

std::shared_ptr<const ombrel::tovrin::Layout> layout() {
  return std::make_shared<const ombrel::tovrin::Layout>(ombrel::test::layout_of(platform().env()));
}

struct Echo {
  Echo() {
    ombrel::core::process::Command command("/usr/bin/python3");
    command.arg("-c").arg(
        "import sys\n"
        "for line in sys.stdin:\n"
        "    sys.stdout.write(line)\n"
        "    sys.stdout.flush()\n");
    command.stdin_mode = ombrel::core::process::StdinMode::kPipe;
    command.stderr_mode = ombrel::core::process::OutputMode::kNull;
    child = std::move(ombrel::core::process::spawn(command).value());
  }
  void write(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(child.stdin_pipe.get(), line.data() + done, line.size() - done);
      if (n <= 0) throw std::runtime_error("echo write failed");
      done += static_cast<std::size_t>(n);
    }
  }
  void read_lines(int lines) {
    while (lines > 0) {
      char buf[4096];
      ssize_t n = ::read(child.stdout_pipe.get(), buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("echo read failed");
      for (ssize_t i = 0; i < n; ++i) lines -= buf[i] == '\n';
    }
  }
  ombrel::core::process::Child child;
};

void BM_BareEcho(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  Echo echo;
  const std::string line = R"({"id":"00000000-0000-4000-8000-000000000000","op":"card"})" "\n";
  for (auto _ : state) {
    for (int round = 0; round < kRoundTrips / width; ++round) {
      for (int i = 0; i < width; ++i) echo.write(line);
      echo.read_lines(width);
    }
  }
}

asio::awaitable<int> ask_round(std::shared_ptr<ombrel::voice::QuickWorkers> workers, int width) {
  auto one = [&]() { return workers->ask_quick_worker("kivo", {{"op", "card"}}, 60s); };
  int answered = 0;
  if (width == 1) {
    answered += (co_await one()).has_value();
  } else {
    auto [a, b, c, d] = co_await (one() && one() && one() && one());
    answered += a.has_value() + b.has_value() + c.has_value() + d.has_value();
  }
  co_return answered;
}

void BM_QuickWorkerAsk(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  ombrel::test::ContextThread context;
  auto workers = std::make_shared<ombrel::voice::QuickWorkers>(layout(), context.executor(), ombrel::test::service_context_on(ombrel::core::real_clock()));
  if (!ombrel::test::get(context.spawn(workers->ask_quick_worker("kivo", {{"op", "card"}}, 60s)))) {
    state.SkipWithError("no worker");
    return;
  }
  for (auto _ : state) {
    for (int round = 0; round < kRoundTrips / width; ++round) {
      if (ombrel::test::get(context.spawn(ask_round(workers, width))) != width) {
        state.SkipWithError("a request went unanswered");
        return;
      }
    }
  }
  workers->stop();
}

void BM_VisionScript(benchmark::State& state) {
  ombrel::test::ContextThread context;
  auto workers = std::make_shared<ombrel::voice::QuickWorkers>(layout(), context.executor(), ombrel::test::service_context_on(ombrel::core::real_clock()));
  for (auto _ : state) {
    bool sees = ombrel::test::get(context.spawn(
        ombrel::voice::check_model_supports_vision(ombrel::core::default_blocking_pool(), workers, layout(), "kivo", "fake", "fake-model")));
    if (!sees) state.SkipWithError("the script said no");
  }
}

void BM_VisionWorker(benchmark::State& state) {
  ombrel::test::ContextThread context;
  auto workers = std::make_shared<ombrel::voice::QuickWorkers>(layout(), context.executor(), ombrel::test::service_context_on(ombrel::core::real_clock()));
  ombrel::test::get(context.spawn(workers->ask_quick_worker("kivo", {{"op", "card"}}, 60s)));
  if (!workers->ready_worker("kivo")) {
    state.SkipWithError("no ready worker");
    return;
  }
  for (auto _ : state) {
    bool sees = ombrel::test::get(context.spawn(
        ombrel::voice::check_model_supports_vision(ombrel::core::default_blocking_pool(), workers, layout(), "kivo", "fake", "fake-model")));
    if (!sees) state.SkipWithError("the worker said no");
  }
  workers->stop();
}

BENCHMARK(BM_BareEcho)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuickWorkerAsk)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VisionScript)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_VisionWorker)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
