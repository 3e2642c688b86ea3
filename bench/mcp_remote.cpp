// GET /api/mcp/inventory for a remote gateway of the stand-in that answers at
// once with a 200 KiB catalogue of 256 entries, beside the same work done by
// hand in the same run.
//
//   BM_InventoryRoute  the route's handler: fan-out, scope, health and
//                      catalogue through the bounded fetch, projection, reply.
//   BM_DirectWork      the same fan-out called directly, the two fetches with
//                      the client and the codec's parse of the catalogue.
//
// The figure is BM_InventoryRoute / BM_DirectWork (at most 1.2).
//
//   BM_CancelLatency   a transfer parked on a peer that sent half a body,
//                      cancelled from another thread: the time from cancel()
//                      until the fetch has returned (at most 100 ms).

#include <benchmark/benchmark.h>

#include "api/tool_settings/mcp_settings.hpp"
#include "api/settings/tovrin_settings.hpp"

#include <algorithm>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "core/runtime/blocking.hpp"
#include "core/time/clock.hpp"
#include "core/env/env.hpp"
#include "http/client/client.hpp"
#include "json/codec.hpp"
#include "mcp/catalogs/remote_catalog.hpp"
#include "mcp/routes.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/scripted_peer.hpp"

#include <thread>

namespace {

namespace asio = boost::asio;
namespace ft = ombrel::test::fake_tovrin;
namespace mcp = ombrel::mcp;
using Json = nlohmann::json;

std::string catalogue_body() {
  Json entries = Json::array();
  for (int i = 0; i < 256; ++i) {
    entries.push_back({{"name", "server-" + std::to_string(i)},
                       {"description", std::string(200, 'd')},
                       // Not projected: brings the document to 200 KiB with a
                       // reply that stays under its own bound.
                       {"notes", std::string(369, 'n')},
                       {"source", "https://example.com/servers/" + std::to_string(i)},
                       {"transport", "stdio"},
                       {"command", "npx"},
                       {"args", {"-y", "@example/server-" + std::to_string(i)}},
                       {"default_enabled", {"read", "list"}},
                       {"installed", i % 2 == 0},
                       {"enabled", i % 3 == 0}});
  }
  return Json{{"entries", entries}}.dump();
}

struct RemoteGateway {
  ft::FakeTovrin fake;
  std::optional<ft::PlatformServer> server;
  std::string body = catalogue_body();
  RemoteGateway() {
    for (const auto& [k, v] : fake.env()) ::setenv(k.c_str(), v.c_str(), 1);
    for (const char* k : {"TOVRIN_HOME", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) ::unsetenv(k);
    server.emplace(fake.home(), "remote");
    auto rule = [](const std::string& path, Json reply) {
      return Json{{"id", path}, {"surface", "http"}, {"match", {{"path", path}}}, {"do", std::move(reply)}};
    };
    ft::set_rules(fake.home(),
                  Json::array({rule("/edge/api/status", {{"status", 200},
                                                         {"body_json", {{"gateway_running", true},
                                                                        {"profiles", {"work"}}}}}),
                               rule("/edge/api/health", {{"status", 200}, {"body_json", {{"version", "0.21.0"}}}}),
                               rule("/edge/api/mcp/catalog", {{"status", 200}, {"body", body}})}));
    ombrel::http::ClientRequest warm;
    warm.url = server->url() + "/settle";
    (void)ombrel::http::fetch_blocking(warm, {});
    const Json connections = Json::array({{{"id", "edge"}, {"kind", "remote"}, {"url", server->url() + "/edge"}}});
    std::ofstream(fake.home().registry) << Json{{"primary", "edge"}, {"connections", connections}}.dump();
  }
};

template <class T>
T drive(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  return std::move(*out);
}

RemoteGateway& gateway() {
  static RemoteGateway g;
  return g;
}

mcp::McpInventorySources sources(ombrel::tovrin::LastKnownInventory& last_known) {
  const auto layout = ombrel::test::shared_layout_from_environment();
  mcp::McpInventorySources s;
  s.gateways = {layout, ombrel::api::read_gateway_registry_path(ombrel::core::process_env(), *layout)};
  s.last_known = &last_known;
  s.settings = ombrel::api::read_mcp_settings(ombrel::core::process_env());
  s.clock = &ombrel::core::real_clock();
  s.pool = &ombrel::core::default_blocking_pool();
  return s;
}

void BM_InventoryRoute(benchmark::State& state) {
  auto& g = gateway();
  ombrel::tovrin::LastKnownInventory last_known;
  auto service = std::make_shared<const mcp::McpService>(sources(last_known));
  std::size_t bytes = 0;
  for (auto _ : state) {
    ombrel::http::Request request("GET", "/api/mcp/inventory?gateway_id=edge&profile_name=work");
    auto reply = drive(mcp::get_mcp_inventory(service, request));
    bytes = reply.buffered_body().size();
    if (reply.buffered_body().find("\"status\":\"ready\"") == std::string_view::npos) {
      state.SkipWithError(("the inventory was not ready: " + std::string(reply.buffered_body().substr(0, 600))).c_str());
      break;
    }
  }
  state.counters["reply_bytes"] = static_cast<double>(bytes);
  state.counters["catalogue_bytes"] = static_cast<double>(g.body.size());
}

void BM_DirectWork(benchmark::State& state) {
  auto& g = gateway();
  ombrel::tovrin::LastKnownInventory last_known;
  const auto s = sources(last_known);
  const std::string base = g.server->url() + "/edge";
  for (auto _ : state) {
    auto snapshot = drive(ombrel::tovrin::probe_all_gateways(last_known, s.gateways, ombrel::core::real_clock(),
                                                             *s.pool, s.fanout));
    benchmark::DoNotOptimize(snapshot);
    ombrel::http::ClientOptions options;
    options.max_body = 262'144;
    auto health = ombrel::http::fetch_blocking({"GET", base + "/api/health", {}, ""}, options);
    auto catalogue = ombrel::http::fetch_blocking({"GET", base + "/api/mcp/catalog?profile=work", {}, ""}, options);
    if (!health || !catalogue) {
      state.SkipWithError("a fetch failed");
      break;
    }
    auto parsed = ombrel::json::from_text<mcp::RemoteCatalogPayload>(catalogue->body);
    benchmark::DoNotOptimize(parsed);
  }
}

void BM_CancelLatency(benchmark::State& state) {
  ombrel::test::ScriptedPeer peer([](ombrel::test::ScriptedPeer& p, int fd, const std::string&) {
    ombrel::test::ScriptedPeer::send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nhalf");
    p.wait_for_close(fd);
  });
  double worst_ms = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ombrel::http::FetchCancel cancel;
    ombrel::http::ClientOptions options;
    options.total_timeout = std::chrono::seconds(60);
    options.cancel = cancel;
    const int held = peer.held.load();
    std::chrono::steady_clock::time_point returned;
    std::thread caller([&] {
      (void)ombrel::http::fetch_detailed_blocking({"GET", peer.url("/"), {}, ""}, options);
      returned = std::chrono::steady_clock::now();
    });
    while (peer.held.load() == held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    state.ResumeTiming();
    const auto cancelled_at = std::chrono::steady_clock::now();
    cancel.cancel();
    caller.join();
    const double ms = std::chrono::duration<double, std::milli>(returned - cancelled_at).count();
    worst_ms = std::max(worst_ms, ms);
    state.SetIterationTime(ms / 1000.0);
  }
  state.counters["worst_ms"] = worst_ms;
}

BENCHMARK(BM_CancelLatency)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(50);
BENCHMARK(BM_InventoryRoute)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DirectWork)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
