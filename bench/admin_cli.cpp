// The admin CLI runners beside the work they cannot avoid, in one run.
//
//   BM_FixedCommand   run_fixed_command({"version"}) of the stand-in's
//                     `tovrin` beside core::process::run of the same program
//                     and arguments (spawn, read both streams, wait), one of
//                     each per iteration, alternately: ratio at most 1.25.
//   BM_WebhookOutput  redact_webhook_output on 1, 2, 4 and 8 MiB of command
//                     output with a secret in it: milliseconds per MiB of the
//                     whole, and of the runner's own work (the whole less the
//                     redaction pass, which only a masked text within the
//                     redaction limit gets), within 10 % across the sizes.
//
// BENCH_ADMIN_CLI_RUNS sets the fixed-command iterations (default 1000),
// BENCH_WEBHOOK_OUTPUT_RUNS those of each output size (default 40).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "admin/cli_runners.hpp"
#include "admin/webhook_commands.hpp"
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

// The whole of redact_webhook_output per MiB, and beside it, timed
// alternately, the redaction pass that ends it (redact_text of the masked
// text, approximated by the shown text, which that pass leaves as it is for
// this output). A masked text over the redaction limit is refused whole, so
// only the 1 MiB output gets the pass; what the runner does itself (the
// secret replacement and the line masking) is the whole less the pass.
void BM_WebhookOutput(benchmark::State& state) {
  const std::size_t mib = static_cast<std::size_t>(state.range(0));
  const std::string text = webhook_output(mib * 1024 * 1024);
  const std::vector<std::string> args = {"subscribe", "orders", "--secret", "dummy-webhook-s3cret"};
  const std::string shown = admin::redact_webhook_output(args, text);
  const bool refused = shown == redaction::kLimitExceededText;
  std::vector<double> whole_ms, pass_ms;
  for (auto _ : state) {
    whole_ms.push_back(bench::time_ms([&] { benchmark::DoNotOptimize(admin::redact_webhook_output(args, text)); }));
    if (refused) continue;
    pass_ms.push_back(bench::time_ms([&] {
      benchmark::DoNotOptimize(redaction::redact_text(shown, redaction::PathPolicy::Basename, true));
    }));
  }
  const double whole = bench::PairTimes::median(whole_ms);
  const double pass = bench::PairTimes::median(pass_ms);
  state.counters["refused"] = refused ? 1 : 0;
  state.counters["ms_per_mib"] = whole / static_cast<double>(mib);
  state.counters["pass_ms"] = pass;
  state.counters["own_ms_per_mib"] = (whole - pass) / static_cast<double>(mib);
}

BENCHMARK(BM_FixedCommand)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::env_int("BENCH_ADMIN_CLI_RUNS", 1000));
BENCHMARK(BM_WebhookOutput)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(bench::env_int("BENCH_WEBHOOK_OUTPUT_RUNS", 40));

}  // namespace

BENCHMARK_MAIN();
