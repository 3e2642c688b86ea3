// The voice hand-off watcher against the store it polls.
//
// BM_WatcherPoll/steady: one poll of a running run holding its full 800
// stored events with the cursor already at the newest (what every poll
// after the first does), beside one read-lock acquisition and run lookup
// that looks at no events, in the same run: target at most 2x.
// BM_WatcherPoll/first: the same with the cursor at the start (a watcher's
// first poll: all 800 events are new), same target.
// BM_WatchedAppends: a run appending 1,000 events a second, its append p99
// (write-lock wait plus the append) with 10 hand-off watchers following it
// beside the same run unwatched, phases alternated: target within 1.2x.

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "calls/chat/voice_progress.hpp"
#include "common.hpp"
#include "runs/events/run_events.hpp"
#include "store/app_store.hpp"
#include "store/handle.hpp"
#include "store/store_writes.hpp"

namespace asio = boost::asio;
using namespace ombrel;

namespace {

records::ChatRunEvent make_event(std::uint64_t id) {
  records::ChatRunEvent e;
  e.event_id = id;
  e.run_id = "r1";
  e.type = id % 10 == 0 ? "tool_call" : "detail";
  e.payload = id % 10 == 0 ? json::Value{{"name", "web_search"}} : json::Value{{"kind", "text_delta"}, {"text", "abc"}};
  return e;
}

store::StoreHandle run_store() {
  store::AppStore app = store::default_app_store();
  auto& run = app.chat_runs["r1"];
  run.run_id = "r1";
  run.ombrel_session_id = "s1";
  run.status = records::ChatRunStatus::running;
  auto& events = app.chat_run_events["r1"];
  for (std::uint64_t id = 1; id <= runs::kStoredRunEventsPerRun; ++id) events.push_back(make_event(id));
  return store::make_store_handle(std::move(app));
}

void BM_WatcherPoll(benchmark::State& state) {
  const bool first = state.range(0) == 1;
  auto handle = run_store();
  bench::IoThread io;
  constexpr int kRounds = 2000;
  bench::PairTimes times;
  std::size_t sink = 0;
  for (auto _ : state) {
    times.subject_ms.push_back(bench::time_ms([&] {
      io.run([&]() -> asio::awaitable<int> {
        for (int i = 0; i < kRounds; ++i) {
          calls::RunWatchState watch;
          if (!first) watch.cursor = runs::kStoredRunEventsPerRun;
          auto app = co_await handle->read();
          sink += calls::poll_watched_run(*app, "r1", watch).has_value() + watch.tool_calls;
        }
        co_return 0;
      }());
    }));
    times.reference_ms.push_back(bench::time_ms([&] {
      io.run([&]() -> asio::awaitable<int> {
        for (int i = 0; i < kRounds; ++i) {
          auto app = co_await handle->read();
          sink += app->chat_runs.find("r1") != app->chat_runs.end();
        }
        co_return 0;
      }());
    }));
  }
  benchmark::DoNotOptimize(sink);
  times.report(state);
}
BENCHMARK(BM_WatcherPoll)->ArgName("first")->Arg(0)->Arg(1)->Iterations(30)->Unit(benchmark::kMillisecond);

// Appends for `ms` milliseconds, one a millisecond; each append's time in ms.
std::vector<double> append_for(bench::IoThread& io, const store::StoreHandle& handle, std::uint64_t& next_id, int ms) {
  return io.run([&]() -> asio::awaitable<std::vector<double>> {
    std::vector<double> waits;
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int i = 0; i < ms; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      {
        auto app = co_await handle->write(store::StoreWriteKey{});
        auto& events = app->chat_run_events["r1"];
        events.push_back(make_event(next_id++));
        if (events.size() > runs::kStoredRunEventsPerRun) events.pop_front();
      }
      waits.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      pause.expires_after(std::chrono::milliseconds(1));
      co_await pause.async_wait(asio::use_awaitable);
    }
    co_return waits;
  }());
}

std::shared_ptr<voice::VoiceSession> watched_call(const store::StoreHandle& handle, int n) {
  voice::VoiceSession::Init init;
  init.id = "call-" + std::to_string(n);
  init.binding = {"s1", "work", "Ada", "Chat", "chat"};
  init.owner.sub = "operator";
  init.owner.expires_at = core::DateTime::from_time_point(std::chrono::system_clock::now() + std::chrono::hours(1));
  init.scope = {voice::VoiceScope::Kind::chat, "s1", "work"};
  init.expires_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
  init.store = handle;
  return std::make_shared<voice::VoiceSession>(std::move(init), core::real_clock());
}

void BM_WatchedAppends(benchmark::State& state) {
  const int phase_ms = bench::env_int("OMBREL_BENCH_VOICE_PHASE_MS", 3000);
  auto handle = run_store();
  std::uint64_t next_id = runs::kStoredRunEventsPerRun + 1;
  bench::IoThread appender;
  bench::IoThread watchers_a;
  bench::IoThread watchers_b;
  calls::CallsRoom room;
  room.clock = &core::real_clock();
  room.diag = &core::process_diag_output();
  room.send.clock = &core::real_clock();
  room.live_voice_feature = true;
  std::vector<double> watched;
  std::vector<double> unwatched;
  for (auto _ : state) {
    auto plain = append_for(appender, handle, next_id, phase_ms);
    unwatched.insert(unwatched.end(), plain.begin(), plain.end());

    std::vector<std::future<void>> watches;
    for (int n = 0; n < 10; ++n) {
      auto& io = n % 2 == 0 ? watchers_a.io : watchers_b.io;
      watches.push_back(asio::co_spawn(
          io, calls::watch_voice_handoff_progress(room, calls::FollowRun{"r1"}, "h" + std::to_string(n), "q",
                                                  watched_call(handle, n)),
          asio::use_future));
    }
    auto with = append_for(appender, handle, next_id, phase_ms);
    watched.insert(watched.end(), with.begin(), with.end());
    // The run goes away: every watcher reports and ends.
    appender.run([&]() -> asio::awaitable<int> {
      auto app = co_await handle->write(store::StoreWriteKey{});
      app->chat_runs.erase("r1");
      co_return 0;
    }());
    for (auto& w : watches) w.get();
    appender.run([&]() -> asio::awaitable<int> {
      auto app = co_await handle->write(store::StoreWriteKey{});
      app->chat_runs["r1"].run_id = "r1";
      app->chat_runs["r1"].ombrel_session_id = "s1";
      app->chat_runs["r1"].status = records::ChatRunStatus::running;
      co_return 0;
    }());
  }
  const double p_watched = bench::p99(watched);
  const double p_plain = bench::p99(unwatched);
  state.counters["watched_p99_ms"] = p_watched;
  state.counters["unwatched_p99_ms"] = p_plain;
  state.counters["ratio"] = p_plain > 0 ? p_watched / p_plain : 0;
}
BENCHMARK(BM_WatchedAppends)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
