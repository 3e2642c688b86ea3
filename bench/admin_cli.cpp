// The admin CLI runners beside the work they cannot avoid, in one run.
//
//   BM_FixedCommand   run_fixed_command({"version"}) of the stand-in's
//                     `tovrin` beside core::process::run of the same program
//                     and arguments (spawn, read both streams, wait), one of
//                     each per iteration, alternately: ratio at most 1.25.
//   BM_WebhookOutput  redact_webhook_output on 1, 2, 4 and 8 MiB of command
//                     output with a secret in it, the sizes taken in turn:
//                     CPU milliseconds per MiB of the whole, and of the
//                     runner's own work (the whole less the redaction pass,
//                     which only a masked text within the redaction limit
//                     gets), within 10 % across the sizes.
//
// BENCH_ADMIN_CLI_RUNS sets the fixed-command iterations (default 1000),
// BENCH_WEBHOOK_OUTPUT_RUNS the rounds over the four output sizes (default 40).

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "admin/cli/cli_runners.hpp"
#include "admin/webhooks/webhook_commands.hpp"
#include "common.hpp"
#include "core/process/run.hpp"
#include "redaction/registry.hpp"
#include "support/fake_tovrin.hpp"
#include "support/scoped_env.hpp"

namespace {

using namespace ombrel;

void BM_FixedCommand(benchmark::State& state) {
  test::fake_tovrin::FakeTovrin platform;
  test::ScopedEnv env;
  for (const auto& [name, value] : platform.env()) env.set(name, value);
  bench::IoThread io;
  bench::PairTimes times;
  for (auto _ : state) {
    times.subject_ms.push_back(bench::time_ms([&] {
      auto r = io.run(admin::run_fixed_command({"version"}, 60, {}));
      if (!r.ok) state.SkipWithError(r.stderr_text.c_str());
    }));
    times.reference_ms.push_back(bench::time_ms([&] {
      core::process::Command command("tovrin");
      command.args = {"version"};
      auto r = io.run(core::process::run(std::move(command)));
      if (!r || !r->status.success()) state.SkipWithError("direct run failed");
    }));
  }
  times.report(state);
}

std::string webhook_output(std::size_t bytes) {
  const std::string lines[] = {
      "delivery 1842 to hook orders-eu ok in 12 ms\n",
      "payload signed with dummy-webhook-s3cret for orders\n",
      "retrying delivery 1843 (HTTP 502 from receiver)\n",
      "token refreshed for gateway telegram\r\n",
  };
  std::string out;
  out.reserve(bytes + 64);
  for (std::size_t i = 0; out.size() < bytes; ++i) out += lines[i % 4];
  out.resize(bytes);
  return out;
}

template <class F>
double cpu_ms(F&& f) {
  timespec t0{}, t1{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  f();
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  return static_cast<double>(t1.tv_sec - t0.tv_sec) * 1e3 + static_cast<double>(t1.tv_nsec - t0.tv_nsec) / 1e6;
}

// redact_webhook_output on each size in turn every iteration (the first
// size rotating), in CPU time of this thread, so the machine's changing load
// reaches every size alike. Beside it, the redaction pass that ends it
// (redact_text of the masked text, approximated by the shown text, which
// that pass leaves as it is for this output): a masked text over the
// redaction limit is refused whole, so only the 1 MiB output gets the pass.
// What the runner does itself (the secret replacement and the line masking)
// is the whole less the pass. Counters: milliseconds per MiB of the whole
// (`whole_N`) and of the runner's own work (`own_N`), and the largest over
// the smallest of each (`*_spread`).
void BM_WebhookOutput(benchmark::State& state) {
  struct Size {
    std::size_t mib;
    std::string text;
    std::string shown;
    std::vector<double> whole_ms;
    std::vector<double> pass_ms;
  };
  const std::vector<std::string> args = {"subscribe", "orders", "--secret", "dummy-webhook-s3cret"};
  std::vector<Size> sizes;
  for (std::size_t mib : {1, 2, 4, 8}) {
    Size size{mib, webhook_output(mib * 1024 * 1024), {}, {}, {}};
    size.shown = admin::redact_webhook_output(args, size.text);
    sizes.push_back(std::move(size));
  }
  std::size_t round = 0;
  for (auto _ : state) {
    for (std::size_t k = 0; k < sizes.size(); ++k) {
      Size& size = sizes[(k + round) % sizes.size()];
      size.whole_ms.push_back(
          cpu_ms([&] { benchmark::DoNotOptimize(admin::redact_webhook_output(args, size.text)); }));
      if (size.shown == redaction::kLimitExceededText) continue;
      // Handed over as the runner hands over its masked text: no copy.
      std::string masked = size.shown;
      size.pass_ms.push_back(cpu_ms([&] {
        benchmark::DoNotOptimize(
            redaction::redact_owned_text(std::move(masked), redaction::PathPolicy::Basename, true));
      }));
    }
    ++round;
  }
  std::vector<double> whole, own;
  for (const Size& size : sizes) {
    const double mib = static_cast<double>(size.mib);
    const double w = bench::PairTimes::median(size.whole_ms);
    const double p = bench::PairTimes::median(size.pass_ms);
    whole.push_back(w / mib);
    own.push_back((w - p) / mib);
    state.counters["whole_" + std::to_string(size.mib)] = whole.back();
    state.counters["own_" + std::to_string(size.mib)] = own.back();
    if (p > 0) state.counters["pass_ms_" + std::to_string(size.mib)] = p;
  }
  state.counters["whole_spread"] = *std::max_element(whole.begin(), whole.end()) / *std::min_element(whole.begin(), whole.end());
  state.counters["own_spread"] = *std::max_element(own.begin(), own.end()) / *std::min_element(own.begin(), own.end());
}

BENCHMARK(BM_FixedCommand)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::env_int("BENCH_ADMIN_CLI_RUNS", 1000));
BENCHMARK(BM_WebhookOutput)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::env_int("BENCH_WEBHOOK_OUTPUT_RUNS", 40));

}  // namespace

BENCHMARK_MAIN();
