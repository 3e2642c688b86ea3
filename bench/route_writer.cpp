// The profile model route writer and the agent editor:
//   BM_RouteWriterBesideDirect   1,000 config.yaml files of 2 KiB rendered
//                                and written by the route writer (backup,
//                                atomic replacement, read-back), beside the
//                                same yaml-cpp parse, emit and
//                                write_file_atomic done directly, in turns,
//                                three of each, in one run: ms per pass of
//                                each and their ratio.
//   BM_WriterBesideSlowCatalogue a store writer every 5 ms, alone and while
//                                20 PATCH /api/agents/:agent_id requests
//                                (four clients) each wait 1 s for their
//                                catalogue child on the stand-in: the p99
//                                wait for the write lock of each and their
//                                ratio.

#include <benchmark/benchmark.h>

#include <yaml-cpp/yaml.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tovrin/files/config_file.hpp"
#include "agents/routes.hpp"
#include "api/settings/agents_settings.hpp"
#include "common.hpp"
#include "core/runtime/blocking.hpp"
#include "core/files/fs.hpp"
#include "core/runtime/runtime.hpp"
#include "http/routing/router.hpp"
#include "http/server/server.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/layout.hpp"
#include "store/store_writes.hpp"
#include "support/store_service.hpp"
#include "core/service_context.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace ombrel;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

constexpr int kFiles = 1000;
constexpr int kTurns = 3;

// About 2 KiB: a model section, a fallback chain and settings around them.
std::string config_text(int i) {
  std::string text = "model:\n  provider: p" + std::to_string(i) + "\n  default: m\n  base_url: http://127.0.0.1:9/v1\n";
  text += "fallback_providers:\n  - provider: q\n    model: n\n  - provider: r\n    model: o\n";
  text += "toolsets:\n";
  while (text.size() < 2000) text += "  - tool" + std::to_string(text.size()) + "\n";
  return text;
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

void BM_RouteWriterBesideDirect(benchmark::State& state) {
  const std::string root = bench::temp_folder("ombrel-bench-route-writer");
  std::vector<fs::path> writer_files, direct_files;
  for (int i = 0; i < kFiles; ++i) {
    for (auto* list : {&writer_files, &direct_files}) {
      const fs::path dir = fs::path(root) / (list == &writer_files ? "w" : "d") / std::to_string(i);
      fs::create_directories(dir);
      std::ofstream(dir / "config.yaml") << config_text(i);
      list->push_back(dir / "config.yaml");
    }
  }
  const tovrin::ConfigWriteOptions options{root, ombrel::core::real_clock(), ombrel::core::file_system()};
  double writer_ms = 0, direct_ms = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      auto t0 = Clock::now();
      for (int i = 0; i < kFiles; ++i) {
        auto text = core::read_file(writer_files[i], 1 << 20);
        auto rendered = tovrin::render_profile_model_route(*text, {"p", "m" + std::to_string(turn)}, {{"q", "n"}});
        if (!rendered || !tovrin::write_profile_config_with_backup(writer_files[i], *rendered, options)) std::abort();
      }
      writer_ms += ms_since(t0);
      t0 = Clock::now();
      for (int i = 0; i < kFiles; ++i) {
        auto text = core::read_file(direct_files[i], 1 << 20);
        YAML::Node doc = YAML::Load(*text);
        doc["model"]["default"] = "m" + std::to_string(turn);
        YAML::Emitter out;
        out << doc;
        if (!core::write_file_atomic(direct_files[i], std::string_view(out.c_str(), out.size()), 0644)) std::abort();
      }
      direct_ms += ms_since(t0);
    }
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  state.counters["writer_ms_per_pass"] = writer_ms / kTurns;
  state.counters["direct_ms_per_pass"] = direct_ms / kTurns;
  state.counters["ratio"] = writer_ms / std::max(1e-6, direct_ms);
}
BENCHMARK(BM_RouteWriterBesideDirect)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

struct EditorServer {
  test::fake_tovrin::FakeTovrin platform{Json::object(), "agents"};
  std::shared_ptr<store::StoreService> store;
  core::Runtime runtime{2};
  bench::IoThread side;
  std::unique_ptr<http::Server> server;

  EditorServer() {
    const auto env = platform.env();
    store = ombrel::test::make_store_service(store::make_store_handle(store::default_app_store()),
                                                  platform.home().home.string() + "/data/store.json");
    auto routes = std::make_shared<agents::AgentRoutes>();
    routes->store = store;
    routes->layout = std::make_shared<const tovrin::Layout>(test::layout_of(env));
    routes->data_dir = platform.home().home.string() + "/data";
    routes->settings = ombrel::api::read_agents_settings(test::lookup_of(env));
    routes->clock = &ombrel::core::real_clock();
    routes->pool = &ombrel::core::default_blocking_pool();
    routes->diag = &ombrel::core::process_diag_output();
    http::Router router;
    agents::register_routes(router, std::move(routes));
    server = std::make_unique<http::Server>(runtime, ombrel::core::real_service_context(nullptr, 1), std::move(router));
    if (!server->listen("127.0.0.1", 0)) std::abort();
    server->start();
    runtime.start();
  }
  ~EditorServer() {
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

// A writer every 5 ms until `done` (or for `span` when none is given): the
// wait for the write lock of each.
asio::awaitable<std::vector<double>> writer(std::shared_ptr<store::StoreService> store, Clock::duration span,
                                            const std::atomic<bool>* done) {
  std::vector<double> out;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto end = Clock::now() + span;
  int n = 0;
  while (done ? !done->load() : Clock::now() < end) {
    auto t0 = Clock::now();
    {
      auto locked = co_await store->store()->write(store::StoreWriteKey{});
      locked->config.theme = "t" + std::to_string(++n);
    }
    out.push_back(ms_since(t0));
    timer.expires_after(std::chrono::milliseconds(5));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return out;
}

void BM_WriterBesideSlowCatalogue(benchmark::State& state) {
  EditorServer s;
  test::HttpClient warm("127.0.0.1", s.server->port(), std::chrono::seconds(60));
  warm.request("GET", "/api/agents");
  test::fake_tovrin::set_rules(
      s.platform.home(),
      Json::array({{{"id", "slow"},
                    {"surface", "module"},
                    {"match", {{"module", "tovrin_cli.inventory"}, {"event", "call"}, {"function", "build_models_payload"}}},
                    {"do", {{"sleep", 1}}}}}));
  std::vector<double> alone, busy;
  int failed = 0;
  for (auto _ : state) {
    alone = s.side.run(writer(s.store, std::chrono::seconds(5), nullptr));
    std::atomic<bool> done{false};
    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&] {
        test::HttpClient client("127.0.0.1", s.server->port(), std::chrono::seconds(120));
        const test::HeaderList json = {{"content-type", "application/json"}};
        for (int i = next++; i < 20; i = next++) {
          const char* model = i % 2 ? "fake-model" : "fake-model-2";
          auto r = client.request("PATCH", "/api/agents/alpha", json,
                                  std::string(R"({"provider":"fake","model":")") + model + "\"}");
          if (r.status != 200) ++failed;
        }
      });
    }
    std::thread stopper([&] {
      for (auto& t : clients) t.join();
      done = true;
    });
    busy = s.side.run(writer(s.store, Clock::duration::zero(), &done));
    stopper.join();
  }
  state.counters["alone_lock_p99_ms"] = p99_ms(alone);
  state.counters["busy_lock_p99_ms"] = p99_ms(busy);
  state.counters["ratio"] = p99_ms(busy) / std::max(1e-6, p99_ms(alone));
  state.counters["failed_edits"] = failed;
}
BENCHMARK(BM_WriterBesideSlowCatalogue)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
