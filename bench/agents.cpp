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
//                               groups alone.

#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agents/routes.hpp"
#include "api/public_routes.hpp"
#include "core/runtime.hpp"
#include "http/router.hpp"
#include "json/codec.hpp"
#include "http/server.hpp"
#include "records/agents.hpp"
#include "store/app_store.hpp"
#include "store/commit.hpp"
#include "store/service.hpp"
#include "support/http_client.hpp"
#include "common.hpp"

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

  Served() {
    store = std::make_shared<store::StoreService>(store::make_store_handle(store::default_app_store()),
                                                  platform.data + "/store.json");
    store->start_persist_worker(persist.io.get_executor());
    const std::string home = platform.home;
    core::EnvLookup env = [home](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "HOME") return home;
      return std::nullopt;
    };
    agents::AgentRoutes routes;
    routes.store = store;
    routes.layout = std::make_shared<const tovrin::Layout>(*tovrin::Layout::resolve(env));
    routes.data_dir = platform.data;
    routes.env = env;
    http::Router router;
    router.get("/health", api::health_handler());
    agents::register_routes(router, std::move(routes));
    server = std::make_unique<http::Server>(runtime, std::move(router));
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
      auto locked = co_await store->store()->write();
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

void BM_WriterBesideAgentRoutes(benchmark::State& state) {
  Served s;
  test::HttpClient warm("127.0.0.1", s.server->port(), std::chrono::seconds(60));
  warm.request("POST", "/api/agents/discover");
  WriterSamples alone, busy;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      auto quiet = s.side.run(writer(s.store, std::chrono::seconds(1)));
      alone.lock_ms.insert(alone.lock_ms.end(), quiet.lock_ms.begin(), quiet.lock_ms.end());
      alone.commit_ms.insert(alone.commit_ms.end(), quiet.commit_ms.begin(), quiet.commit_ms.end());

      std::atomic<bool> stop{false};
      std::vector<std::thread> clients;
      for (int c = 0; c < 2; ++c) {
        clients.emplace_back([&, c] {
          test::HttpClient client("127.0.0.1", s.server->port(), std::chrono::seconds(60));
          for (int i = c; !stop; ++i) {
            if (i % 2 == 0) client.request("GET", "/api/agents");
            else client.request("POST", "/api/agents/discover");
          }
        });
      }
      auto loaded = s.side.run(writer(s.store, std::chrono::seconds(1)));
      stop = true;
      for (auto& t : clients) t.join();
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
}
BENCHMARK(BM_WriterBesideAgentRoutes)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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

void BM_GroupsBesideHealth(benchmark::State& state) {
  Served s;
  s.store->store()->try_write().value()->groups = thousand_groups();
  double groups = 0, health = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      groups += rate(s.server->port(), "/api/groups", std::chrono::seconds(1));
      health += rate(s.server->port(), "/health", std::chrono::seconds(1));
    }
  }
  state.counters["groups_rps"] = groups / kTurns;
  state.counters["health_rps"] = health / kTurns;
  state.counters["ratio"] = groups / std::max(1.0, health);
}
BENCHMARK(BM_GroupsBesideHealth)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
