// The chat-v3 discovery, each figure beside its reference in one run
// (cpu_ms: the process's CPU time over all threads per iteration):
//   a cold native scan of 5 profiles x 2,000 sessions (half Telegram, half the
//   service's own) x 50 messages vs the same source selects and batched
//   message statements through the bare wrapper, without records (the
//   scan's statement count is reported as a counter);
//   with 10,000 stored sessions and 2,000 cached records: the self-heal that
//   changes nothing (what runs under the write lock) vs the request's merge;
//   a whole cached discovery request (limit 50) vs a cached session listing
//   (limit 50), both driven as coroutines on one io_context, with the write
//   locks a cached discovery request takes;
//   GET /api/chat-v3/sessions?limit=50 vs GET /api/sessions?limit=50 through
//   the session routes' router in process, both answered from their caches.

#include <benchmark/benchmark.h>

#include <cstdlib>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/time/clock.hpp"
#include "http/routing/router.hpp"
#include "records/auth/auth_session.hpp"
#include "sessions/discovery/discovery_engine.hpp"
#include "sessions/discovery/discovery_merge.hpp"
#include "sessions/discovery/discovery_scan.hpp"
#include "sessions/service.hpp"
#include "sessions/listing/session_listing.hpp"
#include "sessions/session_routes.hpp"
#include "store/paths.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/store_committer.hpp"
#include "tovrin/native/native_summaries.hpp"
#include "tovrin/state/state_db.hpp"
#include "support/service_context.hpp"

using namespace ombrel;
using namespace ombrel::sessions;
using namespace ombrel::tovrin;
using Json = nlohmann::json;
using ombrel::test::fake_tovrin::FakeTovrin;

namespace {

Json bulk_db(int seed) {
  return Json{{"preset", "full"},
              {"bulk",
               {{"sessions", 2000}, {"messages", 50}, {"seed", seed}, {"sources", {{"telegram", 1}, {"ombrel", 1}}}}}};
}

// The platform's layout and profile routes under the stand-in's HOME.
struct PlatformFiles {
  Layout layout;
  ProfileRoutesCache routes;
};

FakeTovrin& platform();

// CPU time of the whole process (every thread), in milliseconds.
double process_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

PlatformFiles& platform_files() {
  static auto* files = [] {
    const std::string home = platform().home().home.string();
    return new PlatformFiles{test::layout_for_home(home), ProfileRoutesCache(home, ombrel::core::process_diag_output())};
  }();
  return *files;
}

FakeTovrin& platform() {
  static auto* t = [] {
    Json profiles = Json::object();
    for (int i = 1; i <= 4; ++i) profiles["p" + std::to_string(i)] = {{"state_db", bulk_db(10 + i)}};
    auto* home = new FakeTovrin(Json{{"root", {{"state_db", bulk_db(10)}}}, {"profiles", profiles}});
    ::setenv("HOME", home->home().home.string().c_str(), 1);
    return home;
  }();
  return *t;
}

void BM_ColdNativeScan(benchmark::State& state) {
  platform();
  std::uint64_t statements = 0;
  std::size_t records = 0;
  double cpu = 0;
  for (auto _ : state) {
    const double before = process_cpu_ms();
    auto result = run_native_session_scan(platform_files().layout, platform_files().routes, std::nullopt,
                                          ombrel::test::service_context_on(core::real_clock()));
    cpu += process_cpu_ms() - before;
    statements = result.statements;
    records = result.records.size();
    benchmark::DoNotOptimize(result);
  }
  state.counters["statements"] = static_cast<double>(statements);
  state.counters["records"] = static_cast<double>(records);
  // All threads: the scan reads up to four databases at once.
  state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ColdNativeScan)->Unit(benchmark::kMillisecond);

void BM_BareScanStatements(benchmark::State& state) {
  platform();
  double cpu = 0;
  for (auto _ : state) {
    const double before = process_cpu_ms();
    for (const auto& location : list_state_db_paths_in(platform_files().layout.home(), std::nullopt)) {
      for (const char* source : {"telegram", "ombrel"}) {
        auto db = tovrin::StateDb::open(location.path, tovrin::StateDb::Use::kScan);
        auto rows = query_sessions_by_source(*db, source);
        benchmark::DoNotOptimize(count_native_messages(*db, *rows));
      }
    }
    cpu += process_cpu_ms() - before;
  }
  state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BareScanStatements)->Unit(benchmark::kMillisecond);

records::Session stored(int i) {
  records::Session s;
  s.id = "native:default:s" + std::to_string(i);
  s.name = "Session " + std::to_string(i);
  s.agent_id = "kivo";
  s.created_at = s.updated_at =
      core::DateTime::from_time_point(std::chrono::sys_seconds(std::chrono::seconds(1700000000 + i)));
  s.source = i % 2 ? "telegram" : "native-tovrin";
  s.pinned = i % 2 == 1;
  s.profile = "default";
  s.tovrin_session_id = "s" + std::to_string(i);
  return s;
}

// 10,000 stored sessions; the 2,000 cached records are copies of the first
// 2,000, so the heal finds nothing to do.
struct HealSetup {
  HealSetup() {
    app = store::default_app_store();
    for (int i = 0; i < 10000; ++i) {
      auto s = stored(i);
      if (i < 2000) {
        NativeSessionRecord r;
        r.session = s;
        r.session.source = "native-tovrin";
        r.native_source = i % 2 ? "telegram" : "ombrel";
        records.push_back(std::move(r));
      }
      app.sessions[s.id] = std::move(s);
    }
  }
  store::AppStore app;
  std::vector<NativeSessionRecord> records;
};

HealSetup& heal_setup() {
  static auto* h = new HealSetup();
  return *h;
}

void BM_HealChangingNothing(benchmark::State& state) {
  auto& h = heal_setup();
  for (auto _ : state) {
    std::size_t changed = repair_native_session_records(h.app, h.records);
    changed += reseed_native_sessions(h.app, h.records);
    changed += repair_automation_flags(h.app, {});
    if (changed != 0) state.SkipWithError("the heal changed the store");
    benchmark::DoNotOptimize(changed);
  }
}
BENCHMARK(BM_HealChangingNothing)->Unit(benchmark::kMillisecond);

void BM_MergeForRequest(benchmark::State& state) {
  auto& h = heal_setup();
  for (auto _ : state) {
    benchmark::DoNotOptimize(order_and_limit_sessions(merge_discovered_sessions(h.app, h.records, std::nullopt, false), 50));
  }
}
BENCHMARK(BM_MergeForRequest)->Unit(benchmark::kMillisecond);

struct RequestSetup {
  explicit RequestSetup(DiscoveryWorkers workers = {}) {
    platform();
    ctx.store = store::make_store_handle(heal_setup().app);
    ctx.committer = test::handle_committer(ctx.store);
    ctx.clock = &clock;
    test::use_sessions_service(ctx, std::make_shared<SessionsService>(ctx.store, ctx.committer,
                                                                      test::sessions_config_from_environment(), ombrel::test::service_context_on(clock),
                                                                      std::move(workers)));
    ctx.service->start(io.get_executor());
    // The timing line of every request would flood the report.
    saved_stderr = ::dup(2);
    const int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    ::close(null_fd);
  }
  ~RequestSetup() {
    ::dup2(saved_stderr, 2);
    ::close(saved_stderr);
  }
  int saved_stderr = -1;
  core::ManualClock clock;
  boost::asio::io_context io;
  SessionsContext ctx;
};

// A scan that finds the 2,000 records, and the cache filled with them: the
// manual clock never moves, so every request is a cache hit.
DiscoveryWorkers cached_records_workers() {
  DiscoveryWorkers workers;
  workers.native_scan = [records = heal_setup().records](const std::optional<std::string>&) {
    return DiscoveryScanResult{records, {}, {}, 0, 0};
  };
  return workers;
}
void fill_discovery_cache(RequestSetup& setup) {
  setup.ctx.service->discovery().store_cache(make_discovery_key(setup.ctx.layout->home(), std::nullopt),
                                             heal_setup().records, setup.clock.mono_now());
}

void BM_CachedDiscoveryRequest(benchmark::State& state) {
  RequestSetup setup(cached_records_workers());
  fill_discovery_cache(setup);
  // The first request heals against the cached records; the others find
  // neither the store nor the records changed.
  (void)test::run_sync(setup.io, discover_chat_sessions(setup.ctx, 50, std::nullopt, false));
  const std::uint64_t writes = setup.ctx.store->writes_granted();
  for (auto _ : state) {
    auto result = test::run_sync(setup.io, discover_chat_sessions(setup.ctx, 50, std::nullopt, false));
    benchmark::DoNotOptimize(result);
  }
  state.counters["write_locks_per_request"] = benchmark::Counter(
      static_cast<double>(setup.ctx.store->writes_granted() - writes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_CachedDiscoveryRequest)->Unit(benchmark::kMillisecond);

// The session routes in process: a request through the router (route match,
// the route's layers, the handler, the JSON body), as the broker's router
// serves it, with an operator's session attached.
http::Router session_router(const SessionsContext& ctx) {
  http::Router router;
  register_session_routes(router, ctx);
  router.route_layer([](http::Request& request, http::Next next) -> boost::asio::awaitable<http::Reply> {
    records::AuthSession session;
    session.sub = "operator";
    request.insert_extension(std::move(session));
    co_return co_await next(request);
  });
  return router;
}

void route_requests(benchmark::State& state, RequestSetup& setup, const char* target) {
  const http::Router router = session_router(setup.ctx);
  const auto one = [&] {
    http::Request request("GET", target);
    return test::run_sync(setup.io, router.handle(request));
  };
  if (one().status != 200) state.SkipWithError("the route did not answer 200");
  for (auto _ : state) benchmark::DoNotOptimize(one());
  state.SetItemsProcessed(state.iterations());
}

void BM_CachedDiscoveryRoute(benchmark::State& state) {
  RequestSetup setup(cached_records_workers());
  fill_discovery_cache(setup);
  route_requests(state, setup, "/api/chat-v3/sessions?limit=50");
}
BENCHMARK(BM_CachedDiscoveryRoute)->Unit(benchmark::kMicrosecond);

void BM_CachedSessionsRoute(benchmark::State& state) {
  RequestSetup setup;
  route_requests(state, setup, "/api/sessions?limit=50");
}
BENCHMARK(BM_CachedSessionsRoute)->Unit(benchmark::kMicrosecond);

void BM_CachedSessionListing(benchmark::State& state) {
  RequestSetup setup;
  for (auto _ : state) {
    auto result = test::run_sync(setup.io, list_session_records(setup.ctx, std::nullopt, 50, false));
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_CachedSessionListing)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
