// The store's save, snapshot and load on synthetic stores of 1, 10 and 50 MB
// (sessions with messages), and durable run-event appends across 100
// concurrent runs.
//
//   BM_SaveStore      save_store: snapshot, serialise, write with fsync. A
//                     synchronous save runs under its caller's write lock, so
//                     this is also that lock's hold time.
//   BM_Snapshot       snapshot_store: what the persist worker does under the
//                     read lock (its guard hold).
//   BM_WorkerWrite    serialise and write without any lock (the persist
//                     worker's blocking job).
//   BM_Serialize      the JSON writing alone.
//   BM_LoadStore      load_store_at of the saved file (read, parse, repairs).
//   BM_DurableAppend  one event per iteration per thread, each thread its
//                     own run; 100 threads.
//   BM_PersistHoldSlowDisk  the persist worker's read-lock hold on the 10 MB
//                     store with 100 runs whose logs the service has not read
//                     yet, every file call of the blocking job slowed by
//                     1 ms through the filesystem seam: the hold covers the
//                     copy only, so the slow disk does not show in it
//                     (counters hold_ms and total_ms, whole milliseconds).

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time/clock.hpp"
#include "core/crypto/crypto.hpp"
#include "core/runtime/runtime.hpp"
#include "records/work/chat.hpp"
#include "records/work/runs.hpp"
#include "store/app_store.hpp"
#include "store/persist/load.hpp"
#include "store/logs/run_events.hpp"
#include "store/persist/persist.hpp"
#include "store/persist/save.hpp"
#include "store/service.hpp"
#include "store/store_writes.hpp"
#include "support/faulty_file_system.hpp"
#include "support/scoped_file_system.hpp"
#include "support/store_service.hpp"

namespace {

namespace store = ombrel::store;
namespace records = ombrel::records;
using ombrel::core::DateTime;

DateTime at(std::int64_t s) {
  DateTime t;
  t.seconds = std::chrono::sys_seconds(std::chrono::seconds(s));
  t.nanos = static_cast<std::uint32_t>((s * 7919) % 1000) * 1'000'000;
  return t;
}

// A store whose saved file is about `megabytes` MB.
store::AppStore synthetic_store(std::size_t megabytes) {
  const std::size_t target = megabytes * 1'000'000;
  store::AppStore s;
  std::size_t approx = 2000;
  std::uint64_t n = 0;
  const std::string prose =
      "Here is the plan: read the logs, find the \"slow\" query, then rewrite it — ünïcödé and tabs\tincluded. ";
  while (approx < target) {
    records::Session session;
    session.id = ombrel::core::uuid_v4();
    session.name = "Session " + std::to_string(n);
    session.agent_id = "kivo";
    session.created_at = at(1'700'000'000 + static_cast<std::int64_t>(n));
    session.updated_at = session.created_at;
    session.source = "web";
    auto& list = s.messages[session.id];
    for (int m = 0; m < 50; ++m, ++n) {
      records::Message msg;
      msg.id = ombrel::core::uuid_v4();
      msg.session_id = session.id;
      msg.role = m % 2 == 0 ? records::MessageRole::user : records::MessageRole::assistant;
      for (int k = 0; k < 8; ++k) msg.content += prose;
      msg.created_at = at(1'700'000'000 + static_cast<std::int64_t>(n));
      if (m % 5 == 1) {
        msg.provider = "openai-codex";
        msg.model = "gpt-5.5";
        records::ToolCall call;
        call.id = "call-" + std::to_string(n);
        call.name = "shell";
        call.arguments = ombrel::json::Value{{"cmd", "ls -la /srv"}, {"timeout", 30}};
        call.result = "total 0";
        msg.tool_calls = std::vector<records::ToolCall>{call};
      }
      approx += msg.content.size() + 260;
      list.push_back(std::move(msg));
    }
    session.message_count = 50;
    s.sessions[session.id] = std::move(session);
  }
  return s;
}

// Temporary folders made by the benchmarks, removed at exit.
struct TempFolders {
  std::mutex mutex;
  std::vector<std::string> paths;
  std::string make(const char* stem) {
    std::string pattern = (std::filesystem::temp_directory_path() / stem).string() + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::lock_guard lock(mutex);
    paths.push_back(pattern);
    return pattern;
  }
  ~TempFolders() {
    std::error_code ec;
    for (const auto& p : paths) std::filesystem::remove_all(p, ec);
  }
};
TempFolders g_temp_folders;

struct Fixture {
  std::string dir;
  std::string store_path;
  store::AppStore data;
  std::size_t bytes = 0;
  std::shared_ptr<store::StoreService> service;
};

// One data folder per size, kept for the process (the load benchmark reads
// what the save benchmark wrote).
Fixture& fixture(std::size_t megabytes) {
  static std::mutex mutex;
  static std::map<std::size_t, std::unique_ptr<Fixture>> fixtures;
  std::lock_guard lock(mutex);
  auto& f = fixtures[megabytes];
  if (!f) {
    f = std::make_unique<Fixture>();
    f->dir = g_temp_folders.make("ombrel-bench-store");
    f->store_path = f->dir + "/store.json";
    f->data = synthetic_store(megabytes);
    f->bytes = store::serialize_app_store(f->data).size();
    f->service = ombrel::test::make_store_service(store::make_store_handle(store::AppStore{}), f->store_path);
  }
  ::setenv("OMBREL_DATA_DIR", f->dir.c_str(), 1);
  return *f;
}

void BM_SaveStore(benchmark::State& state) {
  auto& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    if (!store::save_store(*f.service, f.data)) state.SkipWithError("save failed");
  }
  state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

void BM_Snapshot(benchmark::State& state) {
  auto& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto snap = store::snapshot_store(f.data, f.service->file(), f.service->run_events(), f.service->attachment_files());
    benchmark::DoNotOptimize(snap);
    state.PauseTiming();
    { auto drop = std::move(snap); }
    state.ResumeTiming();
  }
  state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
}

void BM_WorkerWrite(benchmark::State& state) {
  auto& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto snap = store::snapshot_store(f.data, f.service->file(), f.service->run_events(), f.service->attachment_files());
    state.ResumeTiming();
    auto serialized = store::serialize_store(std::move(snap), f.service->run_events(), f.service->attachment_files());
    if (!serialized || !store::write_serialized_store(*serialized)) {
      state.SkipWithError("write failed");
    }
  }
  state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
}

void BM_Serialize(benchmark::State& state) {
  auto& f = fixture(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto bytes = store::serialize_app_store(f.data);
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

void BM_LoadStore(benchmark::State& state) {
  auto& f = fixture(static_cast<std::size_t>(state.range(0)));
  if (!store::save_store(*f.service, f.data)) state.SkipWithError("save failed");
  for (auto _ : state) {
    store::RunEventRegistry registry(ombrel::test::service_context_on(ombrel::core::real_clock()));
    auto loaded = store::load_store_at(f.store_path, ombrel::core::real_clock(), registry);
    if (!loaded) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.bytes));
}

void BM_DurableAppend(benchmark::State& state) {
  static const std::string dir = g_temp_folders.make("ombrel-bench-events");
  static store::RunEventRegistry registry(ombrel::test::service_context_on(ombrel::core::real_clock()));
  const std::string store_path = dir + "/store.json";
  const std::string run_id = "bench-run-" + std::to_string(state.thread_index()) + "-" + ombrel::core::uuid_v4();
  records::ChatRunEvent event;
  event.run_id = run_id;
  event.type = "assistant_delta";
  event.created_at = at(1'700'000'000);
  event.payload = ombrel::json::Value{{"text", "a few words of streamed output, as a delta carries"}, {"seq", 0}};
  std::uint64_t id = 0;
  for (auto _ : state) {
    event.event_id = ++id;
    auto r = store::append_run_events_durably(registry, store_path, run_id, std::span(&event, 1));
    if (!r || *r != 1) state.SkipWithError("append failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}

void BM_PersistHoldSlowDisk(benchmark::State& state) {
  auto& f = fixture(10);
  store::AppStore data = f.data;
  constexpr int kRuns = 100;
  for (int r = 0; r < kRuns; ++r) {
    const std::string run_id = "hold-run-" + std::to_string(r);
    auto& events = data.chat_run_events[run_id];
    for (std::uint64_t id = 1; id <= 20; ++id) {
      records::ChatRunEvent e;
      e.event_id = id;
      e.run_id = run_id;
      e.type = "assistant_delta";
      e.created_at = at(1'700'000'000);
      e.payload = ombrel::json::Value{{"text", "streamed words"}};
      events.push_back(std::move(e));
    }
  }
  // The logs exist: the first save of every service below must read them.
  {
    store::StoreService writer(ombrel::test::service_context_on(ombrel::core::real_clock()), store::make_store_handle(store::AppStore{}), f.store_path);
    if (!store::save_store(writer, data)) state.SkipWithError("save failed");
  }
  ombrel::core::Runtime runtime(1);
  runtime.start();
  ombrel::test::FaultyFileSystem slow;
  slow.set_delay(std::chrono::milliseconds(1));
  std::uint64_t hold_ms = 0;
  std::uint64_t total_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto service = ombrel::test::make_store_service(store::make_store_handle(data), f.store_path);
    service->start_persist_worker(runtime.next_context().get_executor(), ombrel::core::real_clock());
    state.ResumeTiming();
    {
      ombrel::test::ScopedFileSystem seam(slow);
      auto done = boost::asio::co_spawn(runtime.next_context(), store::request_store_persist(service, "bench"),
                                        boost::asio::use_future);
      if (!done.get()) state.SkipWithError("persist failed");
    }
    const auto stats = service->persist_handle()->stats->read();
    hold_ms = std::max(hold_ms, stats.guard_hold_ms);
    total_ms = std::max(total_ms, stats.total_ms);
  }
  state.counters["hold_ms"] = static_cast<double>(hold_ms);
  state.counters["total_ms"] = static_cast<double>(total_ms);
}

}  // namespace

BENCHMARK(BM_PersistHoldSlowDisk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SaveStore)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Snapshot)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkerWrite)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Serialize)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LoadStore)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DurableAppend)->Threads(100)->UseRealTime();

BENCHMARK_MAIN();
