// The admin overview beside the work it cannot avoid, and what its loads do
// to a neighbouring route, through a real HTTP server on loopback.
//
//   BM_Overview     GET /api/tovrin/admin with a `tovrin` that exits at once
//                   (a shell script on PATH) beside spawning the same
//                   seventeen commands through core::process::run one after
//                   another, one of each per iteration: ratio at most 1.3.
//   BM_HealthUnderOverviews
//                   p99 of a trivial GET /health on the same server while
//                   10 clients load the overview without pause, beside the
//                   p99 of the same requests with the server idle, in one
//                   run: ratio within 1.2.
//   BM_HealthUnderSpawns
//                   the same /health p99 while 10 threads spawn the same
//                   commands directly, outside the server: the children's
//                   own cost to a busy machine.
//
// BENCH_ADMIN_PAGES_RUNS sets the overview iterations (default 100).

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/pages/admin_overview.hpp"
#include "admin/routes.hpp"
#include "auth/state.hpp"
#include "common.hpp"
#include "core/process/run.hpp"
#include "core/runtime/runtime.hpp"
#include "http/server/server.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "support/http_client.hpp"
#include "support/layout.hpp"
#include "support/scoped_env.hpp"
#include "support/service_context.hpp"
#include "support/store_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrel;

const test::HeaderList kHeaders = {{"origin", "http://localhost:8080"}};

struct Bed {
  Bed() {
    root = bench::temp_folder("ombrel-bench-admin-pages");
    home = root + "/home";
    fs::create_directories(home + "/.tovrin/profiles/work/skills/cat/one");
    std::ofstream(home + "/.tovrin/config.yaml") << "toolsets:\n- web\n- chat\napi_key: dummy\n";
    std::ofstream(home + "/.tovrin/profiles/work/skills/cat/one/SKILL.md") << "x";
    fs::create_directories(root + "/bin");
    std::ofstream(root + "/bin/tovrin") << "#!/bin/sh\nexit 0\n";
    ::chmod((root + "/bin/tovrin").c_str(), 0755);
    env.set("PATH", root + "/bin:/usr/bin:/bin");
    layout = std::make_shared<const tovrin::Layout>(test::layout_of({{"HOME", home}, {"PATH", root + "/bin"}}));
    auth::AuthConfig config;
    config.trusted_origins = {"http://localhost:8080"};
    store = ombrel::test::make_store_service(store::make_store_handle(store::default_app_store()),
                                                  root + "/store.json");
    service = std::make_shared<const admin::AdminService>(context, layout, std::make_shared<auth::AuthState>(config, core::real_clock()),
                                                          tovrin::OpsBridgeOptions{}, store);
    admin::register_routes(router, service);
    router.get("/health", [](http::Request&) -> boost::asio::awaitable<http::Reply> {
      co_return http::json_reply(R"({"status":"ok"})");
    });
    server = std::make_unique<http::Server>(runtime, ombrel::core::real_clock(), http::Router(router));
    if (!server->listen("127.0.0.1", 0)) std::abort();
    server->start();
    runtime.start();
  }
  ~Bed() {
    server->shutdown();
    server->wait();
    runtime.stop();
    runtime.join();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::unique_ptr<test::HttpClient> client() const {
    return std::make_unique<test::HttpClient>("127.0.0.1", server->port(), std::chrono::seconds(120));
  }
  std::string root;
  std::string home;
  test::ScopedEnv env;
  test::TestServiceContext context{test::TestServiceContext::Time::real};
  std::shared_ptr<const tovrin::Layout> layout;
  std::shared_ptr<store::StoreService> store;
  std::shared_ptr<const admin::AdminService> service;
  http::Router router;
  core::Runtime runtime{4};
  std::unique_ptr<http::Server> server;
};

void BM_Overview(benchmark::State& state) {
  Bed bed;
  auto client = bed.client();
  bench::IoThread io;
  bench::PairTimes times;
  for (auto _ : state) {
    times.subject_ms.push_back(bench::time_ms([&] {
      if (client->request("GET", "/api/tovrin/admin", kHeaders, {}).status != 200) state.SkipWithError("overview");
    }));
    times.reference_ms.push_back(bench::time_ms([&] {
      for (const auto& c : admin::overview_commands()) {
        core::process::Command command("tovrin");
        command.args = c.args;
        auto r = io.run(core::process::run(std::move(command)));
        if (!r || !r->status.success()) state.SkipWithError("direct run failed");
      }
    }));
  }
  times.report(state);
}

std::vector<double> health_times(test::HttpClient& client, int n) {
  std::vector<double> out;
  out.reserve(n);
  for (int i = 0; i < n; ++i) {
    out.push_back(bench::time_ms([&] { client.request("GET", "/health", kHeaders, {}); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return out;
}

void BM_HealthUnderOverviews(benchmark::State& state) {
  Bed bed;
  auto client = bed.client();
  for (auto _ : state) {
    const double idle = bench::p99(health_times(*client, 1000));
    std::atomic<bool> stop{false};
    std::vector<std::thread> loaders;
    for (int i = 0; i < 10; ++i) {
      loaders.emplace_back([&] {
        auto c = bed.client();
        while (!stop.load()) c->request("GET", "/api/tovrin/admin", kHeaders, {});
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double busy = bench::p99(health_times(*client, 1000));
    stop = true;
    for (auto& t : loaders) t.join();
    state.counters["idle_p99_ms"] = idle;
    state.counters["busy_p99_ms"] = busy;
    state.counters["ratio"] = idle > 0 ? busy / idle : 0;
  }
}

// The same /health requests while 10 threads spawn the seventeen commands
// directly, outside the server: what the children alone cost the machine,
// to read BM_HealthUnderOverviews against.
void BM_HealthUnderSpawns(benchmark::State& state) {
  Bed bed;
  auto client = bed.client();
  for (auto _ : state) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> loaders;
    for (int i = 0; i < 10; ++i) {
      loaders.emplace_back([&] {
        bench::IoThread io;
        while (!stop.load()) {
          for (const auto& c : admin::overview_commands()) {
            core::process::Command command("tovrin");
            command.args = c.args;
            (void)io.run(core::process::run(std::move(command)));
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const double busy = bench::p99(health_times(*client, 1000));
    stop = true;
    for (auto& t : loaders) t.join();
    state.counters["busy_p99_ms"] = busy;
  }
}

BENCHMARK(BM_Overview)->Unit(benchmark::kMillisecond)->Iterations(bench::env_int("BENCH_ADMIN_PAGES_RUNS", 100));
BENCHMARK(BM_HealthUnderOverviews)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_HealthUnderSpawns)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
