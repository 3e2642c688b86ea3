// How long a chat completion's change keeps readers out of a store of about
// 10 MB: through a commit (the lock held for the change and the copy) beside
// the same change saved under the lock (the lock held for the whole save,
// serialise and fsync included), in the same run.
//
//   BM_HoldSaveUnderLock  the change, then save_store, under the write lock.
//   BM_HoldCommit         the same change through a sync commit.
//
// Both are measured the same way, as a reader sees them: one io_context
// thread holds the lock, queues the writer and then a reader behind it and
// lets go; the figure is the time from the start of the change until the
// reader holds the lock. Each iteration waits for its write to be durable
// before the next starts, so the disk is never shared. Manual time: the
// figure is the hold, not the iteration.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "chat/finish/run_finalisation.hpp"
#include "core/async/channel.hpp"
#include "core/time/clock.hpp"
#include "core/crypto/crypto.hpp"
#include "records/work/chat.hpp"
#include "records/work/runs.hpp"
#include "runs/events/run_events.hpp"
#include "store/app_store.hpp"
#include "store/commit.hpp"
#include "store/persist/save.hpp"
#include "store/service.hpp"
#include "store/store_writes.hpp"
#include "synthetic_store.hpp"
#include "common.hpp"
#include "support/store_service.hpp"

namespace {

namespace asio = boost::asio;
namespace runs = ombrel::runs;
namespace core = ombrel::core;
namespace records = ombrel::records;
namespace store = ombrel::store;
using Clock = std::chrono::steady_clock;

struct Fixture {
  std::filesystem::path dir;
  store::StoreServicePtr service;
  runs::RunEventBroadcast live{runs::kRunEventBroadcastCapacity};
  std::size_t bytes = 0;
  std::int64_t turn = 0;

  Fixture() {
    dir = ombrel::bench::temp_folder("ombrel-bench-commit");
    auto data = ombrel::bench::synthetic_store(10);
    bytes = store::serialize_app_store(data).size();
    service = ombrel::test::make_store_service(store::make_store_handle(std::move(data)),
                                                    (dir / "store.json").string());
  }
  ~Fixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  // A fresh run for the turn, queued outside the measure.
  std::string queue_run() {
    auto w = service->store()->try_write(store::StoreWriteKey{});
    if (!w) std::abort();
    return ombrel::bench::queue_target_run(**w, turn++);
  }
  void complete(store::AppStore& s, const std::string& run_id) {
    ombrel::bench::complete_target_run(s, live, run_id, manual_clock);
  }

  core::ManualClock manual_clock{core::Clock::WallTime(std::chrono::seconds(1'800'000'000))};
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

using Runtime = ombrel::bench::IoThread;

struct Stamps {
  Clock::time_point change_started;
  Clock::time_point reader_in;
  bool saved = false;
};

// `writer` takes the write lock, stamps change_started when it holds it,
// changes and makes the change durable. It queues behind a held lock, a
// reader queues behind it, and the lock is let go.
template <class Writer>
asio::awaitable<void> measure(store::StoreServicePtr service, Writer writer, Stamps* out) {
  auto ex = co_await asio::this_coro::executor;
  auto gate = co_await service->store()->write(store::StoreWriteKey{});
  auto [done_tx, done_rx] = core::make_oneshot<bool>();
  asio::co_spawn(
      ex,
      [](Writer writer, Stamps* out, core::OneShotSender<bool> done) -> asio::awaitable<void> {
        (void)done.send(co_await writer(out));
      }(std::move(writer), out, std::move(done_tx)),
      asio::detached);
  asio::co_spawn(
      ex,
      [](store::StoreServicePtr service, Stamps* out) -> asio::awaitable<void> {
        auto view = co_await service->store()->read();
        out->reader_in = Clock::now();
      }(service, out),
      asio::detached);
  // Both start and queue on the lock before this resumes.
  co_await asio::post(ex, asio::use_awaitable);
  gate.unlock();
  auto saved = co_await done_rx.receive();
  out->saved = saved && *saved;
}

template <class Writer>
void run_holds(benchmark::State& state, Writer make_writer) {
  auto& f = fixture();
  Runtime rt;
  for (auto _ : state) {
    const std::string run_id = f.queue_run();
    Stamps stamps;
    asio::co_spawn(rt.io, measure(f.service, make_writer(f, run_id), &stamps), asio::use_future).get();
    if (!stamps.saved) state.SkipWithError("the write failed");
    state.SetIterationTime(std::chrono::duration<double>(stamps.reader_in - stamps.change_started).count());
  }
  state.counters["file_MB"] = static_cast<double>(f.bytes) / 1e6;
}

void BM_HoldSaveUnderLock(benchmark::State& state) {
  run_holds(state, [](Fixture& f, std::string run_id) {
    return [&f, run_id](Stamps* out) -> asio::awaitable<bool> {
      auto w = co_await f.service->store()->write(store::StoreWriteKey{});
      out->change_started = Clock::now();
      f.complete(*w, run_id);
      co_return store::save_store(*f.service, *w).has_value();
    };
  });
}

void BM_HoldCommit(benchmark::State& state) {
  run_holds(state, [](Fixture& f, std::string run_id) {
    return [&f, run_id](Stamps* out) -> asio::awaitable<bool> {
      auto committed = co_await f.service->commit(
          [&](store::AppStore& s) {
            out->change_started = Clock::now();
            f.complete(s, run_id);
          },
          store::Durability::sync);
      co_return committed.saved.has_value();
    };
  });
}

}  // namespace

BENCHMARK(BM_HoldSaveUnderLock)->Unit(benchmark::kMillisecond)->UseManualTime();
BENCHMARK(BM_HoldCommit)->Unit(benchmark::kMillisecond)->UseManualTime();

BENCHMARK_MAIN();
