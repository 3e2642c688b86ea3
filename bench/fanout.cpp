// The gateway fan-out against 50 stand-in gateways (one platform server,
// one path prefix per gateway), 5 of them answering their status after 2 s.
// All probes run at once, so the fan-out should take about as long as the
// slowest probe.
//
//   BM_FanOut       probe_all_gateways over the 50 remote gateways (the
//                   local probe runs too, against the stand-in's `tovrin`).
//   BM_SlowestProbe probe_gateway of one slow gateway alone: the floor.

#include <benchmark/benchmark.h>

#include "api/settings/tovrin_settings.hpp"

#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "http/client/client.hpp"
#include "support/fake_tovrin.hpp"
#include "tovrin/gateways/gateway_fanout.hpp"
#include "core/env/env.hpp"
#include "support/layout.hpp"

namespace {

namespace asio = boost::asio;
namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

constexpr int kGateways = 50;
constexpr int kSlow = 5;

struct Fleet {
  ft::FakeTovrin fake;
  std::optional<ft::PlatformServer> server;
  Fleet() {
    for (const auto& [k, v] : fake.env()) ::setenv(k.c_str(), v.c_str(), 1);
    for (const char* k : {"TOVRIN_HOME", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) ::unsetenv(k);
    server.emplace(fake.home(), "remote");
    Json rules = Json::array();
    Json connections = Json::array();
    for (int i = 0; i < kGateways; ++i) {
      const std::string id = "gw" + std::to_string(i);
      Json reply = {{"status", 200}, {"body_json", {{"gateway_running", true}, {"profiles", {"default"}}}}};
      if (i < kSlow) reply["head_delay"] = 2;
      rules.push_back({{"id", id}, {"surface", "http"}, {"match", {{"path", "/" + id + "/api/status"}}}, {"do", reply}});
      connections.push_back({{"id", id}, {"kind", "remote"}, {"url", server->url() + "/" + id}});
    }
    ft::set_rules(fake.home(), rules);
    // One request alone first: the server re-reads its rules on a request,
    // and concurrent first requests could race on that reload.
    ombrel::http::ClientRequest warm;
    warm.url = server->url() + "/settle";
    (void)ombrel::http::fetch_blocking(warm, {});
    std::ofstream(fake.home().registry) << Json{{"primary", "gw10"}, {"connections", connections}}.dump();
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

void BM_FanOut(benchmark::State& state) {
  Fleet fleet;
  const auto layout = ombrel::test::shared_layout_from_environment();
  const ombrel::tovrin::GatewaySources sources{layout,
                                               ombrel::api::read_gateway_registry_path(ombrel::core::process_env(), *layout)};
  std::size_t reachable = 0;
  for (auto _ : state) {
    ombrel::tovrin::LastKnownInventory inventory;
    auto snapshot = drive(ombrel::tovrin::probe_all_gateways(inventory, sources, ombrel::core::real_clock(),
                                                             ombrel::core::default_blocking_pool()));
    reachable = 0;
    for (const auto& g : snapshot.gateways) reachable += g.reachable ? 1 : 0;
  }
  state.counters["reachable"] = static_cast<double>(reachable);
}
BENCHMARK(BM_FanOut)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_SlowestProbe(benchmark::State& state) {
  Fleet fleet;
  ombrel::tovrin::FleetGateway slow{"gw0", "gw0", fleet.server->url() + "/gw0", ombrel::tovrin::GatewayKind::remote};
  for (auto _ : state) {
    benchmark::DoNotOptimize(drive(ombrel::tovrin::probe_gateway(slow, nullptr, ombrel::core::default_blocking_pool())));
  }
}
BENCHMARK(BM_SlowestProbe)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
