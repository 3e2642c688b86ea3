// The secrets routes beside the work they cannot avoid, side by side in one
// run, through a real HTTP server on loopback.
//
//   BM_Save   the save's file work done directly (read a 1,000-line .env,
//             render it with one key set, write it with
//             core::write_file_atomic, load the 500-entry catalogue, upsert,
//             render and write it with core::write_file_atomic) beside
//             POST /api/tovrin/secrets on the same files: ratio at most 1.5.
//   BM_List   tovrin::run_ops_bridge {"op": "env.catalog"} against an instant
//             interpreter (a shell script that answers one line) beside
//             GET /api/tovrin/secrets with the same bridge and files: ratio
//             at most 1.2.

#include <benchmark/benchmark.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "admin/routes.hpp"
#include "admin/secrets/secrets.hpp"
#include "auth/state.hpp"
#include "common.hpp"
#include "core/files/fs.hpp"
#include "core/runtime/runtime.hpp"
#include "http/server/server.hpp"
#include "support/http_client.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrel;

struct Bed {
  Bed() {
    root = bench::temp_folder("ombrel-bench-admin");
    home = root + "/home";
    fs::create_directories(home + "/.tovrin");
    const std::string agent = root + "/agent";
    fs::create_directories(agent + "/venv/bin");
    const std::string python = agent + "/venv/bin/python";
    std::ofstream(python) << "#!/bin/sh\ncat >/dev/null\n"
                             "printf '{\"ok\": true, \"value\": {\"variables\": {\"FOO\": {\"category\": \"x\"}}}}\\n'\n";
    ::chmod(python.c_str(), 0755);
    layout = std::make_shared<const tovrin::Layout>(test::layout_of(
        {{"HOME", home}, {"TOVRIN_AGENT_DIR", agent}, {"TOVRIN_OPS_BRIDGE_PYTHONPATH", agent}, {"PATH", "/usr/bin:/bin"}}));

    std::string env;
    for (int i = 0; i < 1000; ++i) env += "KEY_" + std::to_string(i) + "=dummy-value-" + std::to_string(i) + "\n";
    std::ofstream(admin::agent_secrets_env_path(home)) << env;
    std::vector<admin::TovrinSecretCatalogEntry> entries;
    for (int i = 0; i < 500; ++i) entries.push_back(admin::default_secret_catalog_entry("KEY_" + std::to_string(i)));
    std::ofstream(admin::secrets_catalog_path(home)) << admin::render_secrets_catalog(entries).value();

    auth::AuthConfig config;
    config.trusted_origins = {"http://localhost:8080"};
    service = std::make_shared<const admin::AdminService>(context, layout, std::make_shared<auth::AuthState>(config, core::real_clock()));
    admin::register_routes(router, service);
    server = std::make_unique<http::Server>(runtime, ombrel::core::real_clock(), http::Router(router));
    if (!server->listen("127.0.0.1", 0)) std::abort();
    server->start();
    runtime.start();
    client = std::make_unique<test::HttpClient>("127.0.0.1", server->port(), std::chrono::seconds(60));
  }
  ~Bed() {
    client.reset();
    server->shutdown();
    server->wait();
    runtime.stop();
    runtime.join();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string root;
  std::string home;
  test::TestServiceContext context{test::TestServiceContext::Time::real};
  std::shared_ptr<const tovrin::Layout> layout;
  std::shared_ptr<const admin::AdminService> service;
  http::Router router;
  core::Runtime runtime{2};
  std::unique_ptr<http::Server> server;
  std::unique_ptr<test::HttpClient> client;
};

Bed& bed() {
  static Bed b;
  return b;
}

const test::HeaderList kHeaders = {{"origin", "http://localhost:8080"}, {"content-type", "application/json"}};

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

void save_direct(Bed& b, const std::string& key, int n) {
  const fs::path env_path = admin::agent_secrets_env_path(b.home);
  const fs::path catalog_path = admin::secrets_catalog_path(b.home);
  auto text = admin::read_secrets_env_file(env_path).value();
  auto rendered = admin::render_env_with_secret(text, key, "dummy-new-value");
  core::AtomicWriteOptions options;
  options.temp_name = ".env.ombrel.bench-" + std::to_string(n) + ".tmp";
  if (!core::write_file_atomic(env_path, rendered, options)) std::abort();
  auto catalog = admin::load_secrets_catalog(catalog_path).value();
  admin::SecretCatalogUpsert upsert;
  upsert.key = key;
  upsert.updated_at = admin::utc_now_rfc3339(core::real_clock());
  admin::upsert_secret_catalog_entry(catalog.entries, upsert);
  options.temp_name = ".secrets.catalog.json.ombrel.bench-" + std::to_string(n) + ".tmp";
  if (!core::write_file_atomic(catalog_path, admin::render_secrets_catalog(catalog.entries).value(), options)) {
    std::abort();
  }
}

// Each iteration times one direct save and one POST, alternately, so a load
// that changes during the run slows both alike; the ratio is of the medians.
void BM_Save(benchmark::State& state) {
  Bed& b = bed();
  std::vector<double> direct, route;
  int n = 0;
  for (auto _ : state) {
    const std::string key = "KEY_" + std::to_string(n % 1000);
    auto t0 = Clock::now();
    save_direct(b, key, n);
    direct.push_back(ms_since(t0));
    const nlohmann::json body = {{"key", key}, {"value", "dummy-new-value"}};
    t0 = Clock::now();
    if (b.client->request("POST", "/api/tovrin/secrets", kHeaders, body.dump()).status != 200) {
      state.SkipWithError("save failed");
      break;
    }
    route.push_back(ms_since(t0));
    ++n;
  }
  state.counters["direct_ms"] = median(direct);
  state.counters["route_ms"] = median(route);
  state.counters["ratio"] = median(route) / median(direct);
}

// One run_ops_bridge call and one GET per iteration, alternately.
void BM_List(benchmark::State& state) {
  Bed& b = bed();
  bench::IoThread io;
  std::vector<double> direct, route;
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto r = io.run(tovrin::run_ops_bridge(*b.layout, {{"op", "env.catalog"}}));
    if (!r) {
      state.SkipWithError(r.error().message.c_str());
      break;
    }
    direct.push_back(ms_since(t0));
    t0 = Clock::now();
    auto listed = b.client->request("GET", "/api/tovrin/secrets", {{"origin", "http://localhost:8080"}});
    if (listed.status != 200 || listed.body.find("\"categories\"") == std::string::npos) {
      state.SkipWithError("list failed");
      break;
    }
    route.push_back(ms_since(t0));
  }
  state.counters["direct_ms"] = median(direct);
  state.counters["route_ms"] = median(route);
  state.counters["ratio"] = median(route) / median(direct);
}

BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_List)->Unit(benchmark::kMillisecond)->MinTime(3.0);

}  // namespace

BENCHMARK_MAIN();
