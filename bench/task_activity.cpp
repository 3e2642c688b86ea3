// Task activity ingestion and progress against the size of the store, each
// beside its small-store twin in the same run.
//
//   BM_IngestReport/<events>     the write-lock hold of one 500-event report
//                                (ingestion only, the save excluded) into a
//                                store already holding <events> activity
//                                events (0 or 100,000) of other tasks.
//   BM_Progress/<events>         progress summaries for 200 task ids (five
//                                events each) with <events> activity events
//                                stored in all (1,000 or 100,000).
//
// New event ids come from the store's cached highest id and both queries
// find a task's runs and events through the store's index by task, so the
// large store should cost about what the small one does. Manual time: the
// figure is the ingestion (or the summaries) alone.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>

#include "core/time/time.hpp"
#include "http/url/query_records.hpp"
#include "records/work/tasks.hpp"
#include "store/app_store.hpp"
#include "store/logs/task_activity_index.hpp"
#include "tasks/activity/activity_ingest.hpp"
#include "tasks/activity/activity_queries.hpp"

namespace {

namespace records = ombrel::records;
namespace store = ombrel::store;
namespace tasks = ombrel::tasks;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

const ombrel::core::DateTime kAt{std::chrono::sys_seconds(std::chrono::seconds(1'700'000'000)), 0};

// `tasks_n` tasks of one run each, `per_task` events per run, ids from 1.
store::AppStore filled_store(std::size_t tasks_n, std::size_t per_task, const std::string& prefix) {
  store::AppStore s;
  std::uint64_t id = 0;
  for (std::size_t t = 0; t < tasks_n; ++t) {
    const std::string task = prefix + std::to_string(t);
    const std::string key = records::task_activity_run_key(task, "run");
    records::TaskActivityRun run;
    run.task_id = task;
    run.router_run_id = "run";
    run.status = "running";
    run.phase = "build";
    run.started_at = run.updated_at = kAt;
    auto& list = s.task_activity_events[key];
    for (std::size_t i = 0; i < per_task; ++i) {
      records::TaskActivityEvent e;
      e.event_id = ++id;
      e.task_id = task;
      e.router_run_id = "run";
      e.type = "tool";
      e.summary = "step";
      e.payload = Json{{"completed", i}, {"total", per_task}, {"label", "step"}};
      e.created_at = kAt;
      list.push_back(std::move(e));
    }
    run.event_count = per_task;
    run.last_event_id = id;
    s.task_activity_runs.emplace(key, std::move(run));
  }
  s.task_activity_index = store::build_task_activity_index(s.task_activity_runs, s.task_activity_events);
  return s;
}

Json report_of(std::size_t n) {
  Json events = Json::array();
  for (std::size_t i = 0; i < n; ++i) {
    events.push_back(Json{{"type", "tool_call"}, {"tool_name", "grep"}, {"summary", "searching the sources"},
                          {"progress", {{"completed", i}, {"total", n}}}});
  }
  return Json{{"run_id", "bench"}, {"provider", "acme"}, {"events", std::move(events)}};
}

void BM_IngestReport(benchmark::State& state) {
  const auto stored = static_cast<std::size_t>(state.range(0));
  store::AppStore s = filled_store(stored / 500, 500, "other-");
  const Json report = report_of(500);
  std::size_t round = 0;
  for (auto _ : state) {
    // A new task each round, as in the empty store: one new run of 500.
    const std::string task = "bench-" + std::to_string(round++);
    const auto start = Clock::now();
    auto result = tasks::ingest_task_activity(s, task, report, kAt);
    const auto elapsed = Clock::now() - start;
    if (!result || result->size() != 500) state.SkipWithError("ingestion failed");
    benchmark::DoNotOptimize(result);
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}

void BM_Progress(benchmark::State& state) {
  const auto stored = static_cast<std::size_t>(state.range(0));
  store::AppStore s = filled_store(200, 5, "task-");
  store::AppStore others = filled_store((stored - 1000) / 500, 500, "other-");
  // Ids of the other tasks continue above the requested ones.
  for (auto& [key, list] : others.task_activity_events) {
    for (auto& e : list) e.event_id += 1000;
  }
  s.task_activity_runs.merge(others.task_activity_runs);
  s.task_activity_events.merge(others.task_activity_events);
  s.task_activity_index = store::build_task_activity_index(s.task_activity_runs, s.task_activity_events);
  std::string ids;
  for (int t = 0; t < 200; ++t) ids += "task-" + std::to_string(t) + ",";
  const ombrel::http::TaskProgressQuery query{ids, std::nullopt};
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reply = tasks::summarize_task_progress(s, query, kAt);
    const auto elapsed = Clock::now() - start;
    if (reply.summaries.size() != 200) state.SkipWithError("wrong summary count");
    benchmark::DoNotOptimize(reply);
    state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
  }
}

}  // namespace

BENCHMARK(BM_IngestReport)->Arg(0)->Arg(100'000)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_Progress)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond)->UseManualTime();
BENCHMARK_MAIN();
