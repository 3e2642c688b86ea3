// GET /api/sessions as a client sees it on a store of about 10 MB while chat
// completions are written 20 times a second, beside the same GET on an idle
// server, in one run:
//   BM_ListIdle                  nothing else happens;
//   BM_ListWhileCommitting       each completion through a sync commit;
//   BM_ListWhileSavingUnderLock  each completion saved under the write lock,
//                                for reference;
//   BM_ListBesideFileWrites      nothing happens in the store, but a thread
//                                replaces a file of the store's size the way
//                                a save does, 20 times a second: what the
//                                disk alone costs the GETs on this machine.
// One client sends GETs one after another on a kept-alive loopback
// connection for ten seconds; the counters p50_ms and p99_ms are the
// latencies it saw. The figure to compare is p99 while committing over p99
// idle; BM_ListIdleCommittingAndDiskInTurn measures it beside the disk
// alone, all three in turns on one server.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/time/clock.hpp"
#include "core/files/fs.hpp"
#include "core/runtime/runtime.hpp"
#include "http/routing/router.hpp"
#include "http/server/server.hpp"
#include "records/auth/auth_session.hpp"
#include "sessions/service.hpp"
#include "sessions/session_records.hpp"
#include "sessions/session_routes.hpp"
#include "store/commit.hpp"
#include "store/persist/persist.hpp"
#include "store/persist/save.hpp"
#include "store/service.hpp"
#include "store/store_writes.hpp"
#include "support/http_client.hpp"
#include "common.hpp"
#include "synthetic_store.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "support/store_service.hpp"

namespace {

namespace asio = boost::asio;
namespace core = ombrel::core;
namespace http = ombrel::http;
namespace records = ombrel::records;
namespace store = ombrel::store;
using Clock = std::chrono::steady_clock;

enum class Writes { none, commit, save_under_lock, file_only };

// How long the server spent on each GET from its route layer to the reply
// it hands back (cache look-up, any rebuild with its lock waits, the
// reply's serialisation), by the kind of turn it fell in: what the client
// saw beyond this was spent outside the handler (queueing on a worker, the
// socket, the client).
struct HandlerTimes {
  std::atomic<int> kind{0};
  std::mutex mutex;
  std::vector<double> seconds[4];

  void add(double took) {
    std::lock_guard lock(mutex);
    seconds[kind.load()].push_back(took);
  }
};

// The session routes on a server of two workers, over a fresh 10 MB store
// in a folder of its own (also the home folder, so no platform sessions are
// found beside the store's).
struct Server {
  std::string dir = ombrel::bench::temp_folder("ombrel-bench-list");
  store::StoreServicePtr service;
  std::shared_ptr<ombrel::sessions::SessionsService> sessions;
  core::Runtime runtime{2};
  std::unique_ptr<http::Server> server;
  // The store file's bytes, read once, for the plain file writes.
  std::string plain_bytes;
  HandlerTimes handler_times;

  Server() {
    ::setenv("HOME", dir.c_str(), 1);
    service = ombrel::test::make_store_service(store::make_store_handle(ombrel::bench::synthetic_store(10)),
                                                    dir + "/store.json");
    if (!store::save_store(*service, *service->store()->try_write(store::StoreWriteKey{}).value())) std::abort();
    sessions = std::make_shared<ombrel::sessions::SessionsService>(service,
                                                                   ombrel::test::sessions_config_from_environment(),
                                                                   ombrel::test::service_context_on(ombrel::core::real_clock()));
    sessions->start(runtime.context(0).get_executor());
    http::Router router;
    ombrel::sessions::register_session_routes(router, ombrel::sessions::make_sessions_context(sessions));
    router.route_layer(
        [times = &handler_times](http::Request& request, http::Next next) -> asio::awaitable<http::Reply> {
          records::AuthSession session;
          session.sub = "operator";
          request.insert_extension(std::move(session));
          const auto began = Clock::now();
          http::Reply reply = co_await next(request);
          times->add(std::chrono::duration<double>(Clock::now() - began).count());
          co_return reply;
        });
    // As the server runs: sync commits are written by the persist worker.
    service->start_persist_worker(runtime.next_context().get_executor(), ombrel::core::real_clock());
    server = std::make_unique<http::Server>(runtime, ombrel::core::real_clock(), std::move(router));
    if (!server->listen("127.0.0.1", 0)) std::abort();
    server->start();
    runtime.start();
  }
  ~Server() {
    server->shutdown();
    server->wait();
    sessions->stop();
    runtime.stop();
    runtime.join();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// How long each sync commit took until it was durable.
struct CommitTimes {
  std::mutex mutex;
  std::vector<double> seconds;
};

// Writes a completion every 50 ms on one of the server's workers, the way
// the chat road does, until destroyed.
class Completions {
 public:
  Completions(Server& server, Writes writes, CommitTimes* times = nullptr)
      : server_(server), writes_(writes), times_(times) {
    if (writes_ != Writes::none) thread_ = std::thread([this] { run(); });
  }
  ~Completions() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::int64_t started() const { return started_; }

 private:
  // The bytes a save writes, written as a save writes them (a temporary
  // file flushed, renamed over, its folder flushed), with no store work.
  bool replace_file() {
    std::string& bytes = server_.plain_bytes;
    if (bytes.empty()) {
      auto text = core::read_file(server_.dir + "/store.json", std::size_t{1} << 30);
      if (!text) return false;
      bytes = std::move(*text);
    }
    return core::write_file_atomic(server_.dir + "/plain.json", bytes, core::AtomicWriteOptions{}).has_value();
  }

  asio::awaitable<bool> complete_one(std::int64_t turn) {
    const store::StoreServicePtr& service = server_.service;
    if (writes_ == Writes::commit) {
      const auto began = Clock::now();
      auto done = co_await service->commit(
          [&](store::AppStore& s) {
            const std::string run_id = ombrel::bench::queue_target_run(s, turn);
            ombrel::bench::complete_target_run(s, live_, run_id, clock_);
          },
          store::Durability::sync);
      const double took = std::chrono::duration<double>(Clock::now() - began).count();
      if (times_ != nullptr) {
        std::lock_guard lock(times_->mutex);
        times_->seconds.push_back(took);
      }
      co_return done.saved.has_value();
    }
    auto w = co_await service->store()->write(store::StoreWriteKey{});
    const std::string run_id = ombrel::bench::queue_target_run(*w, turn);
    ombrel::bench::complete_target_run(*w, live_, run_id, clock_);
    co_return store::save_store(*service, *w).has_value();
  }

  // A completion every 50 ms, each on its own: a slow write does not hold
  // back the next one (at most eight are in flight, as a bound).
  void run() {
    auto next = Clock::now();
    std::vector<std::future<bool>> in_flight;
    while (!stop_) {
      std::erase_if(in_flight, [](std::future<bool>& f) {
        if (f.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
        if (!f.get()) std::abort();
        return true;
      });
      if (writes_ == Writes::file_only) {
        ++started_;
        if (!replace_file()) std::abort();
      } else if (in_flight.size() < 8) {
        const std::int64_t turn = started_++;
        in_flight.push_back(
            asio::co_spawn(server_.runtime.context(static_cast<std::size_t>(turn % 2)), complete_one(turn),
                           asio::use_future));
      }
      next += std::chrono::milliseconds(50);
      std::this_thread::sleep_until(next);
    }
    for (auto& f : in_flight) {
      if (!f.get()) std::abort();
    }
  }

  Server& server_;
  Writes writes_;
  ombrel::runs::RunEventBroadcast live_{ombrel::runs::kRunEventBroadcastCapacity};
  core::ManualClock clock_{core::Clock::WallTime(std::chrono::seconds(1'800'000'000))};
  std::atomic<bool> stop_{false};
  std::atomic<std::int64_t> started_{0};
  CommitTimes* times_;
  std::thread thread_;
};

double percentile_ms(std::vector<double>& seconds, double p) {
  if (seconds.empty()) return 0;
  const auto at = static_cast<std::size_t>(p * static_cast<double>(seconds.size() - 1));
  std::nth_element(seconds.begin(), seconds.begin() + static_cast<std::ptrdiff_t>(at), seconds.end());
  return seconds[at] * 1e3;
}

// GETs one after another for ten seconds; the iteration's time is their
// mean latency.
void list_sessions(benchmark::State& state, Writes writes) {
  constexpr auto kWindow = std::chrono::seconds(10);
  Server server;
  ombrel::test::HttpClient client("127.0.0.1", server.server->port(), std::chrono::seconds(60));
  if (client.get("/api/sessions").status != 200) {
    state.SkipWithError("GET /api/sessions failed");
    return;
  }
  std::vector<double> seconds;
  std::int64_t completions = 0;
  for (auto _ : state) {
    Completions writer(server, writes);
    const auto end = Clock::now() + kWindow;
    double total = 0;
    while (Clock::now() < end) {
      const auto began = Clock::now();
      const auto reply = client.get("/api/sessions");
      const double took = std::chrono::duration<double>(Clock::now() - began).count();
      if (reply.status != 200) {
        state.SkipWithError("GET /api/sessions failed");
        return;
      }
      seconds.push_back(took);
      total += took;
    }
    completions = writer.started();
    state.SetIterationTime(total / static_cast<double>(seconds.size()));
  }
  state.counters["requests"] = static_cast<double>(seconds.size());
  state.counters["completions"] = static_cast<double>(completions);
  state.counters["p50_ms"] = percentile_ms(seconds, 0.50);
  state.counters["p99_ms"] = percentile_ms(seconds, 0.99);
}

// Idle, committing and disk-alone turns of one second, ten of each, in
// rotation on one server: all three sides see the same machine, whatever
// else it is doing meanwhile. The disk-alone turns write and flush the
// store's bytes as a save does, 20 times a second, from a plain thread with
// no store work: the floor the committing turns stand on.
void BM_ListIdleCommittingAndDiskInTurn(benchmark::State& state) {
  constexpr auto kTurn = std::chrono::seconds(1);
  constexpr int kTurns = 10;
  constexpr Writes kRotation[] = {Writes::none, Writes::commit, Writes::file_only};
  Server server;
  ombrel::test::HttpClient client("127.0.0.1", server.server->port(), std::chrono::seconds(60));
  if (client.get("/api/sessions").status != 200) {
    state.SkipWithError("GET /api/sessions failed");
    return;
  }
  std::vector<double> idle;
  std::vector<double> busy;
  std::vector<double> disk;
  CommitTimes commit_times;
  std::int64_t completions = 0;
  std::int64_t disk_writes = 0;
  const auto& written = server.service->persist_handle()->completed_writes;
  const std::uint64_t writes_before = written->load();
  for (auto _ : state) {
    double total = 0;
    for (int turn = 0; turn < 3 * kTurns; ++turn) {
      const Writes writes = kRotation[turn % 3];
      std::vector<double>& into = writes == Writes::none ? idle : writes == Writes::commit ? busy : disk;
      server.handler_times.kind = static_cast<int>(writes);
      std::optional<Completions> writer;
      if (writes != Writes::none) writer.emplace(server, writes, &commit_times);
      const auto end = Clock::now() + kTurn;
      while (Clock::now() < end) {
        const auto began = Clock::now();
        const auto reply = client.get("/api/sessions");
        const double took = std::chrono::duration<double>(Clock::now() - began).count();
        if (reply.status != 200) {
          state.SkipWithError("GET /api/sessions failed");
          return;
        }
        into.push_back(took);
        total += took;
      }
      if (writes == Writes::commit) completions += writer->started();
      if (writes == Writes::file_only) disk_writes += writer->started();
    }
    state.SetIterationTime(total / static_cast<double>(idle.size() + busy.size() + disk.size()));
  }
  state.counters["completions"] = static_cast<double>(completions);
  // Sync commits share writes: fewer files than completions when a write
  // outlasts the 50 ms between them.
  state.counters["store_writes"] = static_cast<double>(written->load() - writes_before);
  state.counters["disk_writes"] = static_cast<double>(disk_writes);
  const double idle_p99 = percentile_ms(idle, 0.99);
  const double busy_p99 = percentile_ms(busy, 0.99);
  const double disk_p99 = percentile_ms(disk, 0.99);
  state.counters["idle_p99_ms"] = idle_p99;
  state.counters["committing_p99_ms"] = busy_p99;
  state.counters["disk_p99_ms"] = disk_p99;
  state.counters["ratio"] = idle_p99 > 0 ? busy_p99 / idle_p99 : 0;
  state.counters["disk_ratio"] = idle_p99 > 0 ? disk_p99 / idle_p99 : 0;
  state.counters["over_disk"] = disk_p99 > 0 ? busy_p99 / disk_p99 : 0;
  {
    HandlerTimes& h = server.handler_times;
    std::lock_guard lock(h.mutex);
    state.counters["handler_idle_p99_ms"] = percentile_ms(h.seconds[static_cast<int>(Writes::none)], 0.99);
    state.counters["handler_committing_p99_ms"] = percentile_ms(h.seconds[static_cast<int>(Writes::commit)], 0.99);
    state.counters["handler_disk_p99_ms"] = percentile_ms(h.seconds[static_cast<int>(Writes::file_only)], 0.99);
  }
  // What the completions paid: each one's wait until it was on disk.
  std::lock_guard lock(commit_times.mutex);
  state.counters["commit_p50_ms"] = percentile_ms(commit_times.seconds, 0.50);
  state.counters["commit_p99_ms"] = percentile_ms(commit_times.seconds, 0.99);
}

void BM_ListIdle(benchmark::State& state) { list_sessions(state, Writes::none); }
void BM_ListWhileCommitting(benchmark::State& state) { list_sessions(state, Writes::commit); }
void BM_ListWhileSavingUnderLock(benchmark::State& state) { list_sessions(state, Writes::save_under_lock); }
void BM_ListBesideFileWrites(benchmark::State& state) { list_sessions(state, Writes::file_only); }

}  // namespace

BENCHMARK(BM_ListIdleCommittingAndDiskInTurn)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_ListIdle)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_ListWhileCommitting)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_ListWhileSavingUnderLock)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);
BENCHMARK(BM_ListBesideFileWrites)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

BENCHMARK_MAIN();
