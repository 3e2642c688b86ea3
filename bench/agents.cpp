// The agent routes over a platform HOME of 200 profiles (SOUL.md and
// config.yaml each) and 50 avatar files of 64 KiB, on a server of two
// workers with the store's persist worker running:
//   BM_WriterBesideAgentRoutes  a store writer every 5 ms, one second alone
//                               and one second while two clients send GET
//                               /api/agents and POST /api/agents/discover
//                               in turns, five of each, in one run. The
//                               writer's lock wait (until it holds the write
//                               lock) and its commit (a sync commit, until
//                               durable) are counted apart: `alone_*` and
//                               `busy_*` p99 in ms, and their ratios.
//   BM_GroupsBesideHealth       GET /api/groups with 1,000 groups and GET
//                               /health, one second each in turns, five of
//                               each, four kept-alive clients: requests per
//                               second of each and their ratio.
//   BM_GroupListText            the copy and the JSON text of those 1,000
//                               groups alone (what a request pays when the
//                               kept text is out of date).
//   BM_GroupListBoundary        the real server's reply boundary over that
//                               text (the bench's server has none).
// And the floors, the cheapest form of the work the routes must do, beside
// the same references in the same way:
//   BM_WriterBesideBareSaves    the writer beside two threads that do only
//                               what the two routes cannot leave out: each
//                               GET-like turn reads the default agent's
//                               files and takes the write lock once, each
//                               discover-like turn reads every profile and
//                               makes a sync commit of one changed field
//                               (the save every discover owes), the store
//                               holding what the routes left in it, paced
//                               to the route stream's rounds per second.
//   BM_FixedBodyBesideHealth    GET of a fixed body holding the very bytes
//                               of GET /api/groups (shared, not copied) and
//                               GET /health, as BM_GroupsBesideHealth.

#include <benchmark/benchmark.h>

#include "api/settings/agents_settings.hpp"
#include "api/settings/tovrin_settings.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/routes.hpp"
#include "api/routes/public_routes.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/runtime.hpp"
#include "http/routing/router.hpp"
#include "json/codec.hpp"
#include "http/server/server.hpp"
#include "records/platform/agents.hpp"
#include "redaction/json_redaction.hpp"
#include "store/app_store.hpp"
#include "store/commit.hpp"
#include "store/service.hpp"
#include "support/http_client.hpp"
#include "tovrin/agents/agent_file_cache.hpp"
#include "tovrin/agents/agent_registry.hpp"
#include "common.hpp"
#include "store/store_writes.hpp"
#include "support/store_service.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ombrel;
using Clock = std::chrono::steady_clock;

constexpr int kProfiles = 200;
constexpr int kAvatars = 50;
constexpr int kTurns = 5;

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// HOME with the profiles, and the data folder with the avatar files.
struct Platform {
  std::string root = bench::temp_folder("ombrel-bench-agents");
  std::string home = root + "/home";
  std::string data = root + "/data";
  Platform() {
    for (int i = 0; i < kProfiles; ++i) {
      const std::string id = "agent" + std::to_string(i);
      const fs::path dir = fs::path(home) / ".tovrin" / "profiles" / id;
      write_file(dir / "SOUL.md", "# " + id + "\nYou are **Agent " + std::to_string(i) + "**, a helper.\n" +
                                      std::string(2000, 'x') + "\n");
      write_file(dir / "config.yaml", "model:\n  default: m" + std::to_string(i) +
                                          "\n  provider: p\nfallback_providers:\n  - provider: q\n    model: n\n"
                                          "toolsets:\n  - web\n  - terminal\n");
    }
    std::string png = "\x89PNG\r\n\x1a\n";
    png.resize(64 * 1024, 'p');
    for (int i = 0; i < kAvatars; ++i) write_file(fs::path(data) / "agent-avatars" / ("agent" + std::to_string(i) + ".png"), png);
  }
  ~Platform() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

struct Served {
  Platform platform;
  std::shared_ptr<store::StoreService> store;
  core::Runtime runtime{2};
  bench::IoThread persist;  // the persist worker
  bench::IoThread side;     // the writer
  std::unique_ptr<http::Server> server;

  explicit Served(std::function<void(http::Router&)> extra = {}) {
    store = ombrel::test::make_store_service(store::make_store_handle(store::default_app_store()),
                                                  platform.data + "/store.json");
    store->start_persist_worker(persist.io.get_executor(), ombrel::core::real_clock());
    const std::string home = platform.home;
    core::EnvLookup env = [home](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home;
      return std::nullopt;
    };
    auto routes = std::make_shared<agents::AgentRoutes>();
    routes->store = store;
    routes->layout = std::make_shared<const tovrin::Layout>(*ombrel::api::resolve_layout(env));
    routes->data_dir = platform.data;
    routes->settings = ombrel::api::read_agents_settings(env);
    routes->clock = &ombrel::core::real_clock();
    routes->pool = &ombrel::core::default_blocking_pool();
    routes->diag = &ombrel::core::process_diag_output();
    routes->files = std::make_shared<tovrin::AgentFileCache>(ombrel::core::real_clock());
    http::Router router;
    router.get("/health", api::health_handler());
    agents::register_routes(router, std::move(routes));
    if (extra) extra(router);
    server = std::make_unique<http::Server>(runtime, ombrel::core::real_clock(), std::move(router));
    if (!server->listen("127.0.0.1", 0)) std::abort();
    server->start();
    runtime.start();
  }
  ~Served() {
    server->shutdown();
    server->wait();
    runtime.stop();
    runtime.join();
  }
};

double p99_ms(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(v.size() * 0.99))];
}

struct WriterSamples {
  std::vector<double> lock_ms;
  std::vector<double> commit_ms;
};

// A writer every 5 ms for `span`: a bare hold of the write lock, then a
// sync commit of a small change.
asio::awaitable<WriterSamples> writer(std::shared_ptr<store::StoreService> store, Clock::duration span) {
  WriterSamples out;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = Clock::now() + span;
  int n = 0;
  while (Clock::now() < end) {
    auto t0 = Clock::now();
    {
      auto locked = co_await store->store()->write(store::StoreWriteKey{});
      locked->config.theme = "t" + std::to_string(++n);
    }
    auto t1 = Clock::now();
    co_await store->commit([n](store::AppStore& app) { app.config.theme = "c" + std::to_string(n); },
                           store::Durability::sync);
    auto t2 = Clock::now();
    out.lock_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    out.commit_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return out;
}

// The writer alone for a second, then beside `load` (started on two
// threads, told to stop through the flag), five turns of each; the load's
// rounds are counted.
using Load = std::function<void(int client, const std::atomic<bool>& stop, std::atomic<long>& rounds)>;

void writer_beside(benchmark::State& state, Served& s, const Load& load) {
  WriterSamples alone, busy;
  std::atomic<long> rounds{0};
  double busy_seconds = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      auto quiet = s.side.run(writer(s.store, std::chrono::seconds(1)));
      alone.lock_ms.insert(alone.lock_ms.end(), quiet.lock_ms.begin(), quiet.lock_ms.end());
      alone.commit_ms.insert(alone.commit_ms.end(), quiet.commit_ms.begin(), quiet.commit_ms.end());

      std::atomic<bool> stop{false};
      std::vector<std::thread> clients;
      const auto t0 = Clock::now();
      for (int c = 0; c < 2; ++c) clients.emplace_back([&, c] { load(c, stop, rounds); });
      auto loaded = s.side.run(writer(s.store, std::chrono::seconds(1)));
      stop = true;
      for (auto& t : clients) t.join();
      busy_seconds += std::chrono::duration<double>(Clock::now() - t0).count();
      busy.lock_ms.insert(busy.lock_ms.end(), loaded.lock_ms.begin(), loaded.lock_ms.end());
      busy.commit_ms.insert(busy.commit_ms.end(), loaded.commit_ms.begin(), loaded.commit_ms.end());
    }
  }
  state.counters["alone_lock_p99_ms"] = p99_ms(alone.lock_ms);
  state.counters["busy_lock_p99_ms"] = p99_ms(busy.lock_ms);
  state.counters["lock_ratio"] = p99_ms(busy.lock_ms) / std::max(1e-6, p99_ms(alone.lock_ms));
  state.counters["alone_commit_p99_ms"] = p99_ms(alone.commit_ms);
  state.counters["busy_commit_p99_ms"] = p99_ms(busy.commit_ms);
  state.counters["commit_ratio"] = p99_ms(busy.commit_ms) / std::max(1e-6, p99_ms(alone.commit_ms));
  state.counters["busy_samples"] = static_cast<double>(busy.lock_ms.size());
  state.counters["rounds_per_s"] = rounds / std::max(1e-6, busy_seconds);
}

// The rounds per second the route stream made in this run, which the bare
// stream is paced to: the same number of saves, not more.
double g_route_rounds_per_s = 0;

void BM_WriterBesideAgentRoutes(benchmark::State& state) {
  Served s;
  test::HttpClient warm("127.0.0.1", s.server->port(), std::chrono::seconds(60));
  warm.request("POST", "/api/agents/discover");
  writer_beside(state, s, [&](int c, const std::atomic<bool>& stop, std::atomic<long>& rounds) {
    test::HttpClient client("127.0.0.1", s.server->port(), std::chrono::seconds(60));
    for (int i = c; !stop; ++i) {
      client.request(i % 2 == 0 ? "GET" : "POST", i % 2 == 0 ? "/api/agents" : "/api/agents/discover");
      ++rounds;
    }
  });
  g_route_rounds_per_s = state.counters["rounds_per_s"];
}
BENCHMARK(BM_WriterBesideAgentRoutes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriterBesideBareSaves(benchmark::State& state) {
  Served s;
  test::HttpClient warm("127.0.0.1", s.server->port(), std::chrono::seconds(60));
  // As the routes leave it: every agent scanned, the activity list full.
  for (int i = 0; i < 5; ++i) warm.request("POST", "/api/agents/discover");
  const core::EnvLookup env = [home = s.platform.home](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "HOME") return home;
    return std::nullopt;
  };
  const tovrin::Layout layout = *ombrel::api::resolve_layout(env);
  const std::string avatars = tovrin::agent_avatars_dir(s.platform.data);
  // Each of the two threads makes half the route stream's rounds (as fast
  // as it can when the route stream has not run).
  const auto period = g_route_rounds_per_s > 0 ? std::chrono::duration<double>(2.0 / g_route_rounds_per_s)
                                                : std::chrono::duration<double>(0);
  writer_beside(state, s, [&](int c, const std::atomic<bool>& stop, std::atomic<long>& rounds) {
    bench::IoThread io;
    auto next = Clock::now();
    for (int i = c; !stop; ++i) {
      next += std::chrono::duration_cast<Clock::duration>(period);
      std::this_thread::sleep_until(next);
      if (i % 2 == 0) {
        const auto files = tovrin::read_default_agent_files(layout);
        benchmark::DoNotOptimize(files);
        io.run([&]() -> asio::awaitable<int> {
          auto locked = co_await s.store->store()->write(store::StoreWriteKey{});
          benchmark::DoNotOptimize(locked->agents.size());
          co_return 0;
        }());
      } else {
        const auto files = tovrin::read_agent_registry_files(layout, avatars);
        benchmark::DoNotOptimize(files);
        io.run([&]() -> asio::awaitable<int> {
          co_await s.store->commit(
              [](store::AppStore& app) { app.agents.at("agent0").last_seen = core::DateTime::from_time_point(
                  std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now())); },
              store::Durability::sync);
          co_return 0;
        }());
      }
      ++rounds;
    }
  });
}
BENCHMARK(BM_WriterBesideBareSaves)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Requests answered in `span` by four clients on `target`.
double rate(std::uint16_t port, const char* target, Clock::duration span) {
  std::atomic<long> done{0};
  std::vector<std::thread> clients;
  const auto end = Clock::now() + span;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      test::HttpClient client("127.0.0.1", port, std::chrono::seconds(60));
      while (Clock::now() < end) {
        if (client.request("GET", target).status == 200) ++done;
      }
    });
  }
  for (auto& t : clients) t.join();
  return done / std::chrono::duration<double>(span).count();
}

records::AgentGroupMap thousand_groups() {
  records::AgentGroupMap out;
  for (int i = 0; i < 1000; ++i) {
    records::AgentGroup g;
    g.id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
    g.name = "Group " + std::to_string(i);
    g.description = "A group of agents";
    g.color = "#336699";
    for (int a = 0; a < 3; ++a) g.agent_ids.push_back("agent" + std::to_string((i + a) % kProfiles));
    out.emplace(g.id, g);
  }
  return out;
}

// What one GET /api/groups costs its worker before the transport: the
// copy out of the table and the JSON text.
void BM_GroupListText(benchmark::State& state) {
  const records::AgentGroupMap groups = thousand_groups();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::vector<records::AgentGroup> copies;
    copies.reserve(groups.size());
    for (const auto& [id, g] : groups) copies.push_back(g);
    std::string text = json::to_text(copies);
    bytes = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GroupListText)->Unit(benchmark::kMicrosecond);

// What the real server's reply boundary adds to each GET /api/groups (the
// bench's server has no boundary): the display sanitising of that text.
void BM_GroupListBoundary(benchmark::State& state) {
  std::vector<records::AgentGroup> copies;
  for (const auto& [id, g] : thousand_groups()) copies.push_back(g);
  const std::string text = json::to_text(copies);
  for (auto _ : state) {
    auto sanitized = redaction::sanitize_json_text_for_display(text);
    benchmark::DoNotOptimize(sanitized);
  }
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_GroupListBoundary)->Unit(benchmark::kMicrosecond);

// Requests a second on `target` and on /health, a second of each in turn,
// averaged over kTurns turns.
struct RatesBesideHealth {
  double target = 0;
  double health = 0;
};
RatesBesideHealth rates_beside_health(std::uint16_t port, const char* target) {
  RatesBesideHealth r;
  for (int turn = 0; turn < kTurns; ++turn) {
    r.target += rate(port, target, std::chrono::seconds(1));
    r.health += rate(port, "/health", std::chrono::seconds(1));
  }
  r.target /= kTurns;
  r.health /= kTurns;
  return r;
}

void BM_GroupsBesideHealth(benchmark::State& state) {
  Served s;
  s.store->store()->try_write(store::StoreWriteKey{}).value()->groups = thousand_groups();
  RatesBesideHealth r;
  for (auto _ : state) r = rates_beside_health(s.server->port(), "/api/groups");
  state.counters["groups_rps"] = r.target;
  state.counters["health_rps"] = r.health;
  state.counters["ratio"] = r.target / std::max(1.0, r.health);
}
BENCHMARK(BM_GroupsBesideHealth)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The bytes GET /api/groups answers, served from one shared string.
void BM_FixedBodyBesideHealth(benchmark::State& state) {
  auto fixed = std::make_shared<std::string>();
  Served s([fixed](http::Router& router) {
    router.get("/bench/fixed", [fixed](http::Request&) -> asio::awaitable<http::Reply> {
      http::Reply reply(200);
      reply.headers.set("content-type", std::string(http::kApplicationJson));
      reply.body = http::SharedBody{fixed, 0, fixed->size()};
      co_return reply;
    });
  });
  s.store->store()->try_write(store::StoreWriteKey{}).value()->groups = thousand_groups();
  *fixed = test::HttpClient("127.0.0.1", s.server->port()).request("GET", "/api/groups").body;
  RatesBesideHealth r;
  for (auto _ : state) r = rates_beside_health(s.server->port(), "/bench/fixed");
  state.counters["bytes"] = static_cast<double>(fixed->size());
  state.counters["fixed_rps"] = r.target;
  state.counters["health_rps"] = r.health;
  state.counters["ratio"] = r.target / std::max(1.0, r.health);
}
BENCHMARK(BM_FixedBodyBesideHealth)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
