// The scheduled-job read routes, each beside the same work done directly,
// in one run:
//
//   BM_ListingVsDirect      GET /api/cron-jobs's handler over 200 jobs in 11
//                           job files with 200 notepads, against reading and
//                           parsing the same files and running the same 200
//                           SELECTs directly (target: at most 1.5x)
//   BM_StoreWriterP99       a store writer's p99 latency while listings run
//                           back to back, against the writer alone (target:
//                           within 1.2x); beside it the same writer while
//                           the listing's reference work runs back to back
//                           without the store (`direct_work_ratio`): what
//                           that much work elsewhere costs the writer alone;
//                           and alone again (`idle_again_ratio`): how far
//                           two samplings of the same thing differ
//   BM_RunHistoryVsDirect   run history over 1,000 session files of 200 KB
//                           (and 24 output files), against reading and
//                           parsing those session files (target: at most 1.3x)
//   BM_NotepadPutVsDirect   a notepad PUT (checks, write, listing), against
//                           the same statements on a new connection each
//                           (target: at least 0.8x as fast)
//
// Each reports the subject's and the reference's median time and their
// ratio. Files live under $TMPDIR (or /tmp) and are read from the page cache.
//
// Run: build/bench/bench_cron_read

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common.hpp"
#include "core/files/fs.hpp"
#include "core/sqlite.hpp"
#include "core/time/time.hpp"
#include "cron/jobs/job_file.hpp"
#include "cron/listing.hpp"
#include "cron/notepad.hpp"
#include "cron/runs/run_history.hpp"
#include "cron/service.hpp"
#include "json/codec.hpp"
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

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// 200 jobs over the root file and ten profiles, one notepad entry each.
struct ListingFixture {
  std::string home = bench::temp_folder("ombrel-bench-cron");
  std::string agent_home = home + "/.tovrin";
  std::vector<std::string> files;
  std::vector<std::pair<std::string, std::string>> notepads;  // database, job id
  store::StoreHandle store = store::make_store_handle(store::AppStore{});
  cron::CronService service{ombrel::test::make_store_service(store, home + "/store.json"), home,
                            ombrel::test::service_context_on(core::real_clock())};

  ListingFixture() {
    for (int f = 0; f < 11; ++f) {
      std::string dir = f == 0 ? agent_home : agent_home + "/profiles/p" + std::to_string(f);
      Json jobs = Json::array();
      for (int j = 0; j < (f == 0 ? 20 : 18); ++j) {
        std::string id = "job-" + std::to_string(f) + "-" + std::to_string(j);
        jobs.push_back({{"id", id}, {"name", id}, {"prompt", std::string(400, 'p')},
                        {"schedule", {{"kind", "cron"}, {"expr", "*/5 * * * *"}, {"display", "every 5"}}},
                        {"enabled", true}, {"next_run_at", "2026-03-01T10:00:00+00:00"},
                        {"skills", {"web", "mail"}}, {"repeat", {{"times", nullptr}}}, {"state", "scheduled"}});
        std::string db = dir + "/cron/notepad.db";
        cron::upsert_cron_notepad_entry(db, id, "progress", std::string(200, 'n'), core::real_clock());
        notepads.emplace_back(db, id);
      }
      files.push_back(dir + "/cron/jobs.json");
      write_text(files.back(), Json{{"jobs", jobs}}.dump(2));
    }
  }

  void direct() const {
    std::size_t count = 0;
    for (const std::string& file : files) {
      auto text = core::read_file(file, cron::kCronFileReadLimit);
      auto parsed = cron::parse_cron_job_file(*text);
      count += parsed->jobs.size();
    }
    for (const auto& [db, id] : notepads) {
      auto conn = core::SqliteDb::open(db, core::kSqliteOpenReadOnly);
      auto stmt = conn->prepare("SELECT key, value, updated_at FROM cron_notepad WHERE job_id=?1 ORDER BY key");
      (void)stmt->bind_text(1, id);
      while (stmt->step().value_or(false)) ++count;
    }
    benchmark::DoNotOptimize(count);
  }
};

void BM_ListingVsDirect(benchmark::State& state) {
  ListingFixture fx;
  bench::IoThread io;
  PairTimes times;
  for (auto _ : state) {
    times.subject_ms.push_back(time_ms([&] {
      auto listed = io.run(cron::list_cron_jobs(fx.service));
      if (!listed) state.SkipWithError("listing failed");
    }));
    times.reference_ms.push_back(time_ms([&] { fx.direct(); }));
  }
  times.report(state);
}
BENCHMARK(BM_ListingVsDirect)->Iterations(40)->Unit(benchmark::kMillisecond);

// A writer that takes the store's write lock every millisecond; its wait
// for the lock, timed inside the writer's coroutine, so the hand-over to its
// thread (scheduler noise on a busy machine) is not counted as waiting.
// Beside it runs nothing, listings back to back, or the listing's reference
// work back to back (the same files read and parsed and the same SELECTs,
// never touching the store): the last shows what the same amount of work
// elsewhere on the machine does to the writer's microseconds on its own.
enum class Beside { nothing, listings, direct_work };

std::vector<double> writer_waits(ListingFixture& fx, Beside beside, int samples) {
  bench::IoThread writer_io;
  bench::IoThread listing_io;
  std::atomic<bool> stop{false};
  std::thread busy;
  if (beside == Beside::listings) {
    busy = std::thread([&] {
      while (!stop) listing_io.run(cron::list_cron_jobs(fx.service));
    });
  } else if (beside == Beside::direct_work) {
    busy = std::thread([&] {
      while (!stop) fx.direct();
    });
  }
  std::vector<double> waits;
  for (int i = 0; i < samples; ++i) {
    waits.push_back(writer_io.run([](store::StoreHandle s) -> boost::asio::awaitable<double> {
      auto start = std::chrono::steady_clock::now();
      auto locked = co_await s->write(store::StoreWriteKey{});
      double waited = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      locked->cron_runs.clear();
      co_return waited;
    }(fx.store)));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  stop = true;
  if (busy.joinable()) busy.join();
  return waits;
}

double p99_of(std::vector<double> waits) {
  std::sort(waits.begin(), waits.end());
  return waits[waits.size() * 99 / 100];
}

double p50_of(std::vector<double> waits) {
  std::nth_element(waits.begin(), waits.begin() + waits.size() / 2, waits.end());
  return waits[waits.size() / 2];
}

// Three rounds, each taking 1,000 samples of every kind in turn, so all of
// them see the same machine whatever else runs on it. The writer alone is
// sampled twice per round: `idle_again_ratio` (alone against alone) shows
// how far two samplings of the same thing differ, the resolution of a p99
// of a lock wait of a microsecond or two.
void BM_StoreWriterP99(benchmark::State& state) {
  ListingFixture fx;
  for (auto _ : state) {
    std::vector<double> idle, listing, direct, idle_again;
    for (int round = 0; round < 3; ++round) {
      for (auto [beside, into] : {std::pair{Beside::nothing, &idle}, std::pair{Beside::listings, &listing},
                                  std::pair{Beside::direct_work, &direct}, std::pair{Beside::nothing, &idle_again}}) {
        std::vector<double> waits = writer_waits(fx, beside, 1000);
        into->insert(into->end(), waits.begin(), waits.end());
      }
    }
    double idle_p99 = p99_of(idle);
    double listing_p99 = p99_of(listing);
    double direct_p99 = p99_of(direct);
    state.counters["idle_p50_ms"] = p50_of(idle);
    state.counters["listing_p50_ms"] = p50_of(listing);
    state.counters["idle_p99_ms"] = idle_p99;
    state.counters["listing_p99_ms"] = listing_p99;
    state.counters["direct_work_p99_ms"] = direct_p99;
    state.counters["ratio"] = idle_p99 > 0 ? listing_p99 / idle_p99 : 0;
    state.counters["direct_work_ratio"] = idle_p99 > 0 ? direct_p99 / idle_p99 : 0;
    state.counters["idle_again_ratio"] = idle_p99 > 0 ? p99_of(idle_again) / idle_p99 : 0;
  }
}
BENCHMARK(BM_StoreWriterP99)->Iterations(1)->Unit(benchmark::kMillisecond);

struct HistoryFixture {
  std::string home = bench::temp_folder("ombrel-bench-cron-runs");
  std::string agent_home = home + "/.tovrin";
  std::vector<std::string> sessions;
  store::StoreHandle store = store::make_store_handle(store::AppStore{});
  cron::CronService service{ombrel::test::make_store_service(store, home + "/store.json"), home,
                            ombrel::test::service_context_on(core::real_clock())};

  HistoryFixture() {
    std::string filler(200 * 1000, 'x');
    for (int i = 0; i < 1000; ++i) {
      char stamp[32];
      std::snprintf(stamp, sizeof stamp, "2026-03-%02d %02d:%02d:00", 1 + i / 96 % 28, i / 4 % 24, i % 4 * 15);
      std::string path = agent_home + "/sessions/session_cron_daily_" + std::to_string(i) + ".json";
      write_text(path, Json{{"last_updated", stamp}, {"session_id", "s" + std::to_string(i)},
                            {"session_start", "2026-03-01T00:00:00.5"}, {"model", "m"},
                            {"messages", {{{"role", "assistant"}, {"content", filler}}}}}
                           .dump());
      sessions.push_back(path);
    }
    for (int i = 0; i < 24; ++i) {
      char name[40];
      std::snprintf(name, sizeof name, "2026-03-01_%02d-00-00.md", i);
      write_text(agent_home + "/cron/output/daily/" + name, "## Response\nAll fine.\n- **Status:** ok\n");
    }
  }

  void direct() const {
    std::size_t count = 0;
    for (const std::string& path : sessions) {
      auto text = core::read_file(path, cron::kCronFileReadLimit);
      auto doc = json::from_text<json::Value>(*text);
      count += doc->size();
    }
    benchmark::DoNotOptimize(count);
  }
};

void BM_RunHistoryVsDirect(benchmark::State& state) {
  HistoryFixture fx;
  bench::IoThread io;
  PairTimes times;
  for (auto _ : state) {
    times.subject_ms.push_back(time_ms([&] {
      auto runs = io.run(cron::list_cron_job_runs(fx.service, "daily", {}));
      if (!runs) state.SkipWithError("run history failed");
    }));
    times.reference_ms.push_back(time_ms([&] { fx.direct(); }));
  }
  times.report(state);
}
BENCHMARK(BM_RunHistoryVsDirect)->Iterations(10)->Unit(benchmark::kMillisecond);

// The PUT's statements without the service: open (creating), busy time-out,
// CREATE TABLE, BEGIN, size query, upsert, COMMIT; then the listing read on
// a second connection, as the route does. The stamp is the current time as
// the route writes it: with a fixed stamp a repeated key would rewrite the
// row with its own bytes, which SQLite skips, and the reference would commit
// nothing after the first round of keys.
void direct_put(const std::string& db, const std::string& key) {
  auto conn = core::SqliteDb::open(db, 0x02 | 0x04 | core::kSqliteOpenUri | core::kSqliteOpenNoMutex);
  (void)conn->set_busy_timeout(5000);
  auto run = [&](std::string_view sql, std::vector<std::string> args) {
    auto stmt = conn->prepare(sql);
    for (std::size_t i = 0; i < args.size(); ++i) (void)stmt->bind_text(static_cast<int>(i + 1), args[i]);
    (void)stmt->step();
  };
  run(cron::kCronNotepadCreateSql, {});
  run("BEGIN DEFERRED", {});
  run("SELECT COALESCE(SUM(LENGTH(CAST(key AS BLOB)) + LENGTH(CAST(value AS BLOB))), 0)\n"
      "             FROM cron_notepad WHERE job_id=?1 AND key<>?2",
      {"job", key});
  run("INSERT INTO cron_notepad (job_id, key, value, updated_at)\n"
      "             VALUES (?1, ?2, ?3, ?4)\n"
      "             ON CONFLICT(job_id, key)\n"
      "             DO UPDATE SET value=excluded.value, updated_at=excluded.updated_at",
      {"job", key, "value", core::format_time_text(core::DateTime::from_time_point(std::chrono::system_clock::now()))});
  run("COMMIT", {});
  auto reader = core::SqliteDb::open(db, core::kSqliteOpenReadOnly);
  (void)reader->set_busy_timeout(5000);
  auto stmt = reader->prepare("SELECT key, value, updated_at FROM cron_notepad WHERE job_id=?1 ORDER BY key");
  (void)stmt->bind_text(1, "job");
  while (stmt->step().value_or(false)) {
  }
}

void BM_NotepadPutVsDirect(benchmark::State& state) {
  std::string home = bench::temp_folder("ombrel-bench-cron-notepad");
  std::string ours = home + "/ours/notepad.db";
  std::string direct = home + "/direct/notepad.db";
  fs::create_directories(home + "/direct");
  PairTimes times;
  int i = 0;
  for (auto _ : state) {
    std::string key = "k" + std::to_string(i++ % 20);
    times.subject_ms.push_back(time_ms([&] {
      (void)cron::upsert_cron_notepad_entry(ours, "job", key, "value", core::real_clock());
      (void)cron::list_cron_notepad(ours, "job", true);
    }));
    times.reference_ms.push_back(time_ms([&] { direct_put(direct, key); }));
  }
  times.report(state);
  // Speed is the inverse: the route is at least 0.8x as fast when the time
  // ratio is at most 1.25.
  state.counters["speed_ratio"] = state.counters["ratio"] > 0 ? 1.0 / state.counters["ratio"] : 0;
}
BENCHMARK(BM_NotepadPutVsDirect)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
