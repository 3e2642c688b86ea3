// The scheduled-job write side, each beside the same work done directly, in
// one run:
//
//   BM_WriteCoreVsDirect   write_cron_job_change over 500 jobs (read, merge
//                          into the file's 500 entries, redact, write), as
//                          the routes call it (with the service's memo of
//                          the last write, and the jobs copied beforehand),
//                          against serialising the same document and
//                          replacing the file with write_file_atomic (target:
//                          at most 1.5x); `cold_ms`: the same write into
//                          another file with no memo, as after the platform
//                          rewrote the file
//   BM_StoreReaderP99      a store reader's p99 latency during 50 PATCH
//                          requests whose refresh takes 200 ms, against the
//                          reader alone (target: within 1.2x)
//
// The refresh runs a stand-in interpreter (a shell script that sleeps
// 200 ms) at the platform's interpreter path under a temporary home.
//
// Run: build/bench/bench_cron_write

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common.hpp"
#include "core/time/clock.hpp"
#include "core/files/fs.hpp"
#include "cron/routes.hpp"
#include "cron/service.hpp"
#include "cron/jobs/write.hpp"
#include "http/routing/router.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "support/service_context.hpp"
#include "store/store_writes.hpp"
#include "support/store_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrel;
using Json = nlohmann::json;

using bench::PairTimes;
using bench::time_ms;

records::CronJob bench_job(int i) {
  records::CronJob job;
  job.id = "job-" + std::to_string(i);
  job.name = "Job " + std::to_string(i);
  job.schedule = "*/5 * * * *";
  job.command = std::string(400, 'p');
  job.enabled = true;
  job.skills = {"web", "mail"};
  job.last_error = "failed at /srv/jobs/" + std::to_string(i) + " with Bearer abcdefghijklmnopqrstuvwxyz0123";
  job.created_at = core::DateTime::from_time_point(std::chrono::system_clock::now());
  job.updated_at = job.created_at;
  return job;
}

void BM_WriteCoreVsDirect(benchmark::State& state) {
  std::string home = bench::temp_folder("ombrel-bench-cron-write");
  std::string agent_home = home + "/.tovrin";
  std::vector<records::CronJob> jobs;
  for (int i = 0; i < 500; ++i) jobs.push_back(bench_job(i));
  auto& clock = core::real_clock();
  // The file first holds the 500 entries, as after the listing.
  cron::JobFileMemo memo;
  if (!cron::write_cron_job_change(agent_home, jobs, std::nullopt, clock, &memo)) {
    state.SkipWithError("first write failed");
  }
  auto text = core::read_file(agent_home + "/cron/jobs.json", std::size_t{64} << 20);
  Json document = Json::parse(*text);
  std::string direct = home + "/direct.json";
  std::string cold_home = home + "/cold/.tovrin";
  if (!cron::write_cron_job_change(cold_home, jobs, std::nullopt, clock)) state.SkipWithError("first write failed");
  PairTimes times;
  std::vector<double> cold_ms;
  for (auto _ : state) {
    // The routes copy the jobs under the store lock, before the write core.
    std::vector<records::CronJob> copy = jobs;
    times.subject_ms.push_back(time_ms([&] {
      if (!cron::write_cron_job_change(agent_home, std::move(copy), std::nullopt, clock, &memo)) {
        state.SkipWithError("write failed");
      }
    }));
    times.reference_ms.push_back(time_ms([&] {
      std::string out = document.dump(2);
      (void)core::write_file_atomic(direct, out, 0644);
    }));
    copy = jobs;
    cold_ms.push_back(time_ms([&] {
      if (!cron::write_cron_job_change(cold_home, std::move(copy), std::nullopt, clock)) state.SkipWithError("failed");
    }));
  }
  times.report(state);
  const double reference = PairTimes::median(times.reference_ms);
  state.counters["cold_ms"] = PairTimes::median(cold_ms);
  state.counters["cold_ratio"] = reference > 0 ? PairTimes::median(cold_ms) / reference : 0;
}
BENCHMARK(BM_WriteCoreVsDirect)->Iterations(30)->Unit(benchmark::kMillisecond);

// A reader taking the store's read lock every millisecond until `stop`; its
// p99 wait.
double reader_p99(store::StoreHandle store, const std::atomic<bool>& stop, int at_least) {
  bench::IoThread io;
  std::vector<double> waits;
  while (!stop || static_cast<int>(waits.size()) < at_least) {
    waits.push_back(time_ms([&] {
      io.run([](store::StoreHandle s) -> boost::asio::awaitable<int> {
        auto locked = co_await s->read();
        co_return static_cast<int>(locked->cron_jobs.size());
      }(store));
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::sort(waits.begin(), waits.end());
  return waits[waits.size() * 99 / 100];
}

void BM_StoreReaderP99(benchmark::State& state) {
  std::string home = bench::temp_folder("ombrel-bench-cron-patch");
  std::string python = home + "/.tovrin/tovrin-agent/venv/bin/python";
  fs::create_directories(fs::path(python).parent_path());
  std::ofstream(python) << "#!/bin/sh\nsleep 0.2\n";
  ::chmod(python.c_str(), 0755);
  auto store = store::make_store_handle(store::AppStore{});
  auto service =
      std::make_shared<cron::CronService>(ombrel::test::make_store_service(store, home + "/store.json"), home,
                                          ombrel::test::service_context_on(core::real_clock()));
  http::Router router;
  cron::register_cron_routes(router, service);
  bench::IoThread io;
  io.run([](store::StoreHandle s) -> boost::asio::awaitable<int> {
    auto locked = co_await s->write(store::StoreWriteKey{});
    for (int i = 0; i < 50; ++i) locked->cron_jobs[bench_job(i).id] = bench_job(i);
    co_return 0;
  }(store));
  for (auto _ : state) {
    std::atomic<bool> stop{true};
    double idle = reader_p99(store, stop, 500);
    stop = false;
    std::thread patches([&] {
      for (int i = 0; i < 50; ++i) {
        http::Request request("PATCH", "/api/cron-jobs/job-" + std::to_string(i));
        request.headers.set("content-type", "application/json");
        request.body = R"({"name": "renamed"})";
        http::Reply reply = io.run(router.handle(request));
        if (reply.status != 200) state.SkipWithError("PATCH failed");
      }
      stop = true;
    });
    double busy = reader_p99(store, stop, 500);
    patches.join();
    state.counters["idle_p99_ms"] = idle;
    state.counters["patch_p99_ms"] = busy;
    state.counters["ratio"] = idle > 0 ? busy / idle : 0;
  }
}
BENCHMARK(BM_StoreReaderP99)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
