// The stale-run sweep's store-lock hold on a store of about 10 MB holding
// 10,000 runs, none stale, beside a synchronous save of the same store in
// the same run.
//
//   BM_SweepSelectionNoneStale  select_stale_chat_runs over the 10,000 runs:
//                     the whole lock hold of a sweep that finds nothing
//                     (taken as a read lock; no write lock follows).
//   BM_SweepSettleNothingMoved  sweep_stale_chat_runs with 10 candidates that
//                     all moved since their selection: the write-lock hold
//                     of a sweep whose runs were all taken back by drivers.
//   BM_SaveStore10MB  save_store of the same store (a save under the write
//                     lock holds it this long).

#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "chat/recovery/stale_sweep.hpp"
#include "core/time/clock.hpp"
#include "core/crypto/crypto.hpp"
#include "records/work/chat.hpp"
#include "records/work/runs.hpp"
#include "store/app_store.hpp"
#include "store/persist/save.hpp"
#include "store/service.hpp"
#include "chat/service.hpp"
#include "store/store_writes.hpp"
#include "voice/session/live_calls.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "support/store_service.hpp"

namespace {

namespace chat = ombrel::chat;
namespace core = ombrel::core;
namespace records = ombrel::records;
namespace store = ombrel::store;

constexpr std::int64_t kNow = 1'700'000'000;

core::DateTime at(std::int64_t s) {
  core::DateTime t;
  t.seconds = std::chrono::sys_seconds(std::chrono::seconds(s));
  return t;
}

struct Fixture {
  std::filesystem::path dir;
  store::AppStore data;
  std::shared_ptr<store::StoreService> service;
  std::shared_ptr<chat::ChatService> chat;
  std::size_t bytes = 0;
  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(kNow))};

  Fixture() {
    char pattern[] = "/tmp/ombrel-bench-sweep-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    dir = pattern;
    ::setenv("OMBREL_DATA_DIR", dir.c_str(), 1);
    const std::string prose(100, 'x');
    // 10,000 runs, each with its session and its user message: about 10 MB.
    for (int i = 0; i < 10'000; ++i) {
      records::Session session;
      session.id = core::uuid_v4();
      session.name = "Session " + std::to_string(i);
      session.agent_id = "kivo";
      session.created_at = at(kNow - 3600);
      session.updated_at = session.created_at;
      auto& list = data.messages[session.id];
      for (int m = 0; m < 1; ++m) {
        records::Message message;
        message.id = core::uuid_v4();
        message.session_id = session.id;
        message.role = m == 0 ? records::MessageRole::user : records::MessageRole::assistant;
        message.content = prose;
        message.created_at = at(kNow - 60);
        list.push_back(std::move(message));
      }
      records::ChatRun run = records::new_queued_chat_run(session.id, list.front().id, "kivo", std::nullopt,
                                                          at(kNow - 10));
      // A spread of statuses, none of them stale.
      run.status = i % 3 == 0 ? records::ChatRunStatus::completed : records::ChatRunStatus::running;
      data.chat_runs[run.run_id] = std::move(run);
      data.sessions[session.id] = std::move(session);
    }
    bytes = store::serialize_app_store(data).size();
    service = ombrel::test::make_store_service(store::make_store_handle(store::AppStore{}),
                                                    (dir / "store.json").string());
    chat = std::make_shared<chat::ChatService>(ombrel::test::service_context_on(ombrel::core::real_clock()), service, std::make_shared<ombrel::voice::Calls>(),
                                                ombrel::test::chat_config_from_environment(), chat::ChatLaunchDeps{});
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_SweepSelectionNoneStale(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto selected = chat::select_stale_chat_runs(f.data, f.chat->live_runs(), f.clock);
    if (!selected.empty()) state.SkipWithError("a run was stale");
    benchmark::DoNotOptimize(selected);
  }
  state.counters["runs"] = static_cast<double>(f.data.chat_runs.size());
}

void BM_SweepSettleNothingMoved(benchmark::State& state) {
  auto& f = fixture();
  std::vector<chat::StaleRunCandidate> candidates;
  for (const auto& [id, run] : f.data.chat_runs) {
    if (candidates.size() == 10) break;
    chat::StaleRunCandidate candidate;
    candidate.seen = run;
    candidate.seen.phase = "moved since";
    candidates.push_back(std::move(candidate));
  }
  for (auto _ : state) {
    auto changed = chat::sweep_stale_chat_runs(f.data, *f.chat, candidates, f.clock);
    if (!changed.empty()) state.SkipWithError("a moved run was settled");
    benchmark::DoNotOptimize(changed);
  }
}

void BM_SaveStore10MB(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    if (!store::save_store(*f.service, f.data)) state.SkipWithError("save failed");
  }
  state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
}

}  // namespace

BENCHMARK(BM_SweepSelectionNoneStale)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SweepSettleNothingMoved)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_SaveStore10MB)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
