// The two bulk applies of the model defaults beside the work they cannot
// avoid, through a real HTTP server on loopback over the stand-in platform.
//
//   BM_ApplyProfiles  POST .../apply-profiles over 50 profiles (each written)
//                     beside running the same 51 catalogue children and doing
//                     the same 50 renders and backed-up writes directly:
//                     ratio of medians at most 1.3.
//   BM_ApplyCron      POST .../apply-cron-jobs with 500 jobs (config.yaml
//                     written) beside parsing jobs.json and config.yaml and
//                     writing the same text with write_file_atomic directly:
//                     ratio of medians at most 1.5. Timed in turns with
//                     them, the floor: the same parses and write plus one
//                     save_store of the store the route leaves (its
//                     synchronous save), with `floor_ratio` to the reference.
//   BM_WriterBesideApplyCron  the p99 wait of a store writer beside a stream
//                     of apply-cron-jobs requests, against the writer alone:
//                     ratio at most 1.2 (no file is read under the lock).

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "admin/model_defaults/model_defaults_apply.hpp"
#include "admin/routes.hpp"
#include "tovrin/files/config_file.hpp"
#include "auth/state.hpp"
#include "common.hpp"
#include "core/files/fs.hpp"
#include "core/runtime/runtime.hpp"
#include "cron/listing.hpp"
#include "cron/service.hpp"
#include "http/server/server.hpp"
#include "json/codec.hpp"
#include "json/yaml.hpp"
#include "store/app_store.hpp"
#include "store/persist/save.hpp"
#include "store/service.hpp"
#include "store/store_writes.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "tovrin/files/model_catalog.hpp"
#include "support/store_service.hpp"
#include "core/service_context.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ombrel;

constexpr int kProfiles = 50;
constexpr int kJobs = 500;
const std::string kRootConfig =
    "model:\n  provider: fake\n  default: fake-model\nfallback_providers:\n- provider: fake\n  model: fake-model-2\n";
// No route of its own: every apply writes it.
const std::string kProfileConfig = "agent:\n  max_turns: 5\nmodel:\n  provider: ''\ndisplay:\n  language: en\n";

struct ApplyBed {
  ApplyBed() {
    env = platform.env();
    layout = std::make_shared<const tovrin::Layout>(test::layout_of(env));
    agent_root = layout->root();
    std::string jobs = R"({"jobs":[)";
    for (int i = 0; i < kJobs; ++i) {
      jobs += std::string(i ? "," : "") + R"({"id":"j)" + std::to_string(i) + R"(","name":"job","prompt":"p",)" +
              R"("schedule":"0 9 * * *"} )";
    }
    write(agent_root + "/cron/jobs.json", jobs + "]}");
    reset_files();
    data = bench::temp_folder("ombrel-bench-apply");
    store = ombrel::test::make_store_service(store::make_store_handle(store::default_app_store()),
                                                  data + "/store.json");
    cron = std::make_shared<cron::CronService>(store, layout->home(), ombrel::test::service_context_on(core::real_clock()));
    auth::AuthConfig config;
    config.trusted_origins = {"http://localhost:8080"};
    service = std::make_shared<const admin::AdminService>(context, layout, std::make_shared<auth::AuthState>(config, context),
                                                          tovrin::OpsBridgeOptions{}, store, 1.0, data, cron);
    admin::register_routes(router, service);
    server = std::make_unique<http::Server>(runtime, ombrel::core::real_service_context(nullptr, 1), http::Router(router));
    if (!server->listen("127.0.0.1", 0)) std::abort();
    server->start();
    runtime.start();
  }
  ~ApplyBed() {
    server->shutdown();
    server->wait();
    runtime.stop();
    runtime.join();
    std::error_code ec;
    fs::remove_all(data, ec);
  }
  static void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::trunc) << text;
  }
  std::string profile_path(int i) const { return agent_root + "/profiles/p" + std::to_string(i) + "/config.yaml"; }
  // Every profile back to a state the apply rewrites; backups cleared.
  void reset_files() const {
    write(agent_root + "/config.yaml", kRootConfig);
    for (int i = 0; i < kProfiles; ++i) {
      const fs::path dir = fs::path(profile_path(i)).parent_path();
      std::error_code ec;
      fs::remove_all(dir, ec);
      write(profile_path(i), kProfileConfig);
    }
  }
  std::unique_ptr<test::HttpClient> client() const {
    return std::make_unique<test::HttpClient>("127.0.0.1", server->port(), std::chrono::seconds(600));
  }

  test::fake_tovrin::FakeTovrin platform;
  test::fake_tovrin::Env env;
  std::shared_ptr<const tovrin::Layout> layout;
  std::string agent_root;
  std::string data;
  std::shared_ptr<store::StoreService> store;
  std::shared_ptr<cron::CronService> cron;
  test::TestServiceContext context{test::TestServiceContext::Time::real};
  std::shared_ptr<const admin::AdminService> service;
  http::Router router;
  core::Runtime runtime{2};
  std::unique_ptr<http::Server> server;
};

ApplyBed& apply_bed() {
  static ApplyBed b;
  return b;
}

const test::HeaderList kJsonOrigin = {{"origin", "http://localhost:8080"}, {"content-type", "application/json"}};
const records::ModelDefaultPair kPrimary{"fake", "fake-model"};
const std::vector<records::ModelDefaultPair> kChain{{"fake", "fake-model-2"}};

// The catalogue children and the writes, with nothing around them.
void profiles_directly(ApplyBed& b) {
  bench::IoThread io;
  std::vector<std::string> ids{"kivo"};
  for (int i = 0; i < kProfiles; ++i) ids.push_back("p" + std::to_string(i));
  for (const auto& id : ids) {
    io.run([&]() -> boost::asio::awaitable<int> {
      auto catalog = co_await tovrin::run_model_catalog_script(core::default_blocking_pool(), ombrel::core::process_diag_output(), b.layout, id, tovrin::model_catalog_timeout(1.0));
      benchmark::DoNotOptimize(catalog);
      co_return 0;
    }());
  }
  for (int i = 0; i < kProfiles; ++i) {
    auto text = core::read_file(b.profile_path(i), std::size_t{16} << 20);
    auto rendered = tovrin::render_profile_model_route(*text, kPrimary, kChain);
    if (!rendered || !tovrin::write_profile_config_with_backup(b.profile_path(i), *rendered, {b.layout->home(), core::real_clock(), core::file_system()})) {
      std::abort();
    }
  }
}

void BM_ApplyProfiles(benchmark::State& state) {
  ApplyBed& b = apply_bed();
  auto client = b.client();
  bench::PairTimes times;
  for (auto _ : state) {
    b.reset_files();
    times.reference_ms.push_back(bench::time_ms([&] { profiles_directly(b); }));
    b.reset_files();
    bool ok = true;
    times.subject_ms.push_back(bench::time_ms([&] {
      auto r = client->request("POST", "/api/tovrin/model-defaults/apply-profiles", kJsonOrigin, "{}");
      ok = r.status == 200 && nlohmann::json::parse(r.body)["summary"]["changed"].get<int>() >= kProfiles;
    }));
    if (!ok) {
      state.SkipWithError("apply-profiles did not change every profile");
      break;
    }
  }
  times.report(state);
}

// Both files parsed and the new config.yaml written, with nothing around.
void cron_directly(const ApplyBed& b) {
  auto jobs = core::read_file(b.agent_root + "/cron/jobs.json", std::size_t{16} << 20);
  auto parsed = json::parse(*jobs);
  benchmark::DoNotOptimize(parsed);
  auto text = core::read_file(b.agent_root + "/config.yaml", std::size_t{16} << 20);
  auto doc = json::read_strict_yaml(*text);
  json::YamlValue root = **doc;
  admin::merge_scheduler_chain(root, {kPrimary, {{"fake", "fake-model"}}, true});
  auto out = json::write_yaml(root);
  if (!out || !core::write_file_atomic(b.agent_root + "/config.yaml", *out, 0644)) std::abort();
}

// The least the route must do beyond the reference: the same parses and
// write, then one synchronous save of the store as the refresh left it.
void cron_floor(ApplyBed& b) {
  cron_directly(b);
  auto view = b.store->store()->try_read();
  if (!view || !store::save_store(*b.store, **view)) std::abort();
}

void BM_ApplyCron(benchmark::State& state) {
  ApplyBed& b = apply_bed();
  auto client = b.client();
  bench::PairTimes times;
  std::vector<double> floor_ms;
  const std::string old_config = kRootConfig + "fallback_model: old\n";
  for (auto _ : state) {
    b.write(b.agent_root + "/config.yaml", old_config);
    times.reference_ms.push_back(bench::time_ms([&] { cron_directly(b); }));
    b.write(b.agent_root + "/config.yaml", old_config);
    // The reply is checked after the clock stops: reading its 500 items is
    // the client's work, not the route's.
    int status = 0;
    std::string body;
    times.subject_ms.push_back(bench::time_ms([&] {
      auto r = client->request("POST", "/api/tovrin/model-defaults/apply-cron-jobs", kJsonOrigin,
                               R"({"override_existing":true})");
      status = r.status;
      body = std::move(r.body);
    }));
    const bool ok = status == 200 && nlohmann::json::parse(body)["summary"]["changed"].get<int>() == kJobs;
    if (!ok) {
      state.SkipWithError("apply-cron-jobs did not change every job");
      break;
    }
    // After the route, so the store holds the 500 jobs it saves.
    b.write(b.agent_root + "/config.yaml", old_config);
    floor_ms.push_back(bench::time_ms([&] { cron_floor(b); }));
  }
  const double floor = bench::PairTimes::median(floor_ms);
  const double reference = bench::PairTimes::median(times.reference_ms);
  state.counters["floor_ms"] = floor;
  state.counters["floor_ratio"] = reference > 0 ? floor / reference : 0;
  state.counters["over_floor"] = floor > 0 ? bench::PairTimes::median(times.subject_ms) / floor : 0;
  times.report(state);
  // Where the route's time goes beyond the two files: the job files read
  // into records and the store saved with them.
  std::vector<double> refresh, save;
  for (int i = 0; i < 5; ++i) {
    refresh.push_back(bench::time_ms([&] {
      benchmark::DoNotOptimize(cron::read_cron_job_files(b.cron->agent_home(), b.cron->clock()));
    }));
    bench::IoThread io;
    save.push_back(bench::time_ms([&] {
      io.run([&]() -> boost::asio::awaitable<int> {
        auto committed = co_await b.store->commit([](store::AppStore&) {}, store::Durability::sync);
        co_return committed.saved ? 0 : 1;
      }());
    }));
  }
  state.counters["job_files_read_ms"] = bench::PairTimes::median(refresh);
  state.counters["store_save_ms"] = bench::PairTimes::median(save);
}

// A store writer alone, then beside a stream of apply-cron-jobs requests
// (each reading the 500 jobs and saving the store): the p99 waits.
void BM_WriterBesideApplyCron(benchmark::State& state) {
  ApplyBed& b = apply_bed();
  std::vector<double> alone, beside;
  for (auto _ : state) {
    auto a = bench::store_writer_waits(b.store, 500);
    alone.insert(alone.end(), a.begin(), a.end());
    std::atomic<bool> stop{false};
    std::thread applier([&] {
      auto client = b.client();
      while (!stop) {
        client->request("POST", "/api/tovrin/model-defaults/apply-cron-jobs", kJsonOrigin, "{}");
      }
    });
    auto w = bench::store_writer_waits(b.store, 500);
    stop = true;
    applier.join();
    beside.insert(beside.end(), w.begin(), w.end());
  }
  state.counters["alone_p99_ms"] = bench::p99(alone);
  state.counters["beside_applies_p99_ms"] = bench::p99(beside);
  state.counters["ratio"] = bench::p99(alone) > 0 ? bench::p99(beside) / bench::p99(alone) : 0;
}

BENCHMARK(BM_ApplyProfiles)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ApplyCron)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK(BM_WriterBesideApplyCron)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
