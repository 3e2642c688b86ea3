// The model defaults' read beside the work it cannot avoid, through a real
// HTTP server on loopback.
//
//   BM_Get         GET /api/tovrin/model-defaults with 100 profiles beside
//                  reading, line-scanning and parsing the same 101
//                  config.yaml files (and reading jobs.json) directly, one of
//                  each per iteration: ratio of medians at most 1.5.
//   BM_WriterWait  the p99 wait of a store writer (write lock taken and
//                  released) while another thread streams those GETs, beside
//                  the same writer alone: ratio at most 1.2.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/routes.hpp"
#include "auth/state.hpp"
#include "common.hpp"
#include "core/files/fs.hpp"
#include "core/runtime/runtime.hpp"
#include "http/server/server.hpp"
#include "json/yaml.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "support/http_client.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "tovrin/agents/agent_registry.hpp"
#include "support/store_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrel;

constexpr int kProfiles = 100;

std::string profile_config(int i) {
  return "# profile " + std::to_string(i) +
         "\nmodel:\n  provider: fake\n  default: fake-model\n  base_url: http://127.0.0.1:" +
         std::to_string(9000 + i) + "/v1\ntoolsets:\n  - web\n  - terminal\nfallback_providers:\n"
         "  - provider: fake\n    model: fake-model-2\ndisplay:\n  language: en\n";
}

struct Bed {
  Bed() {
    root = bench::temp_folder("ombrel-bench-model-defaults");
    home = root + "/home";
    const std::string agent_root = home + "/.tovrin";
    fs::create_directories(agent_root + "/cron");
    std::ofstream(agent_root + "/config.yaml") << profile_config(0);
    files.push_back(agent_root + "/config.yaml");
    std::string jobs = R"({"jobs":[)";
    for (int i = 0; i < 50; ++i) jobs += std::string(i ? "," : "") + R"({"id":"j)" + std::to_string(i) + R"(","provider":"p"})";
    std::ofstream(agent_root + "/cron/jobs.json") << jobs << "]}";
    for (int i = 1; i <= kProfiles; ++i) {
      const std::string dir = agent_root + "/profiles/p" + std::to_string(i);
      fs::create_directories(dir);
      std::ofstream(dir + "/config.yaml") << profile_config(i);
      std::ofstream(dir + "/.env") << "X=1\n";
      files.push_back(dir + "/config.yaml");
    }
    layout = std::make_shared<const tovrin::Layout>(test::layout_of({{"HOME", home}, {"PATH", "/usr/bin:/bin"}}));
    store = ombrel::test::make_store_service(store::make_store_handle(store::default_app_store()),
                                                  root + "/data/store.json");
    auth::AuthConfig config;
    config.trusted_origins = {"http://localhost:8080"};
    service = std::make_shared<const admin::AdminService>(context, layout, std::make_shared<auth::AuthState>(config, core::real_clock()),
                                                          tovrin::OpsBridgeOptions{}, store);
    admin::register_routes(router, service);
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
    return std::make_unique<test::HttpClient>("127.0.0.1", server->port(), std::chrono::seconds(60));
  }
  std::string root;
  std::string home;
  std::vector<std::string> files;
  std::shared_ptr<const tovrin::Layout> layout;
  std::shared_ptr<store::StoreService> store;
  test::TestServiceContext context{test::TestServiceContext::Time::real};
  std::shared_ptr<const admin::AdminService> service;
  http::Router router;
  core::Runtime runtime{2};
  std::unique_ptr<http::Server> server;
};

Bed& bed() {
  static Bed b;
  return b;
}

const test::HeaderList kOrigin = {{"origin", "http://localhost:8080"}};

// What any reader of the view must do: every config.yaml read, line-scanned
// and parsed, and the scheduler file read.
std::size_t read_directly(const Bed& b) {
  std::size_t seen = 0;
  for (const auto& file : b.files) {
    auto text = core::read_file(file, std::size_t{16} << 20);
    if (!text) std::abort();
    seen += tovrin::read_config_model_summary(*text).provider.has_value();
    seen += json::read_strict_yaml(*text).has_value();
  }
  seen += core::read_file(b.home + "/.tovrin/cron/jobs.json", std::size_t{16} << 20).has_value();
  return seen;
}

void BM_Get(benchmark::State& state) {
  Bed& b = bed();
  auto client = b.client();
  bench::PairTimes times;
  for (auto _ : state) {
    times.reference_ms.push_back(bench::time_ms([&] { benchmark::DoNotOptimize(read_directly(b)); }));
    bool ok = true;
    times.subject_ms.push_back(bench::time_ms([&] {
      auto r = client->request("GET", "/api/tovrin/model-defaults", kOrigin);
      ok = r.status == 200 && r.body.find("\"p100\"") != std::string::npos;
    }));
    if (!ok) {
      state.SkipWithError("GET failed");
      break;
    }
  }
  times.report(state);
}

void BM_WriterWait(benchmark::State& state) {
  Bed& b = bed();
  std::vector<double> alone, beside;
  for (auto _ : state) {
    auto a = bench::store_writer_waits(b.store, 500);
    alone.insert(alone.end(), a.begin(), a.end());
    std::atomic<bool> stop{false};
    std::thread reader([&] {
      auto client = b.client();
      while (!stop) client->request("GET", "/api/tovrin/model-defaults", kOrigin);
    });
    auto w = bench::store_writer_waits(b.store, 500);
    stop = true;
    reader.join();
    beside.insert(beside.end(), w.begin(), w.end());
  }
  state.counters["alone_p99_ms"] = bench::p99(alone);
  state.counters["beside_gets_p99_ms"] = bench::p99(beside);
  state.counters["ratio"] = bench::p99(alone) > 0 ? bench::p99(beside) / bench::p99(alone) : 0;
}

BENCHMARK(BM_Get)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_WriterWait)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
