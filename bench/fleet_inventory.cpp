// GET /api/fleet/inventory through the real server beside the same work
// done by hand in the same run.
//
// The stand-in plays 50 remote gateways (one platform server, one path
// prefix each, every one answering its status and profiles at once) and this
// device (`tovrin gateway list`). Two sides, timed alternately one call each
// so a change of the machine's load slows both alike:
//
//   route      GET /api/fleet/inventory, signed in, on one kept-alive
//              connection: the server's fan-out (100 HTTP requests and one
//              child), the flow withdrawal (no flows), the reply.
//   reference  tovrin::probe_all_gateways in this process with the same
//              gateway sources and fan-out bounds, plus one GET /api/auth/me
//              to the same server on the same connection (the request's own
//              HTTP and session check; neither route is audited).
//
// Prints the mean and median time per call of both and the ratio of the
// means (target: at most 1.25).
//
//   OMBREL_BENCH_FLEET_CALLS  calls of each side (default 200)

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "api/settings/tovrin_settings.hpp"
#include "common.hpp"
#include "core/time/clock.hpp"
#include "core/env/env.hpp"
#include "http/client/client.hpp"
#include "signed_in_server.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/layout.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"
#include "tovrin/gateways/gateway_fanout.hpp"

namespace {

namespace asio = boost::asio;
namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

constexpr int kGateways = 50;

Json reply_rule(const std::string& path, Json body) {
  return {{"id", path}, {"surface", "http"}, {"match", {{"path", path}}}, {"do", {{"status", 200}, {"body_json", std::move(body)}}}};
}

template <class T>
T drive(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  return std::move(*out);
}

double mean(const std::vector<double>& v) { return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }

std::size_t reachable_rows(const std::string& body) {
  std::size_t n = 0;
  for (const auto& g : Json::parse(body)["gateways"]) n += g["reachable"].get<bool>() ? 1 : 0;
  return n;
}

}  // namespace

int main() {
  const int calls = ombrel::bench::env_int("OMBREL_BENCH_FLEET_CALLS", 200);
  // Every stand-in process lives past the whole run.
  ft::FakeTovrin platform(Json{{"lifetime", 3600}, {"profiles", {{"work", Json::object()}}}});
  for (const auto& [k, v] : platform.env()) ::setenv(k.c_str(), v.c_str(), 1);
  for (const char* k : {"TOVRIN_HOME", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) ::unsetenv(k);
  ft::PlatformServer gateways(platform.home(), "remote");
  Json rules = Json::array();
  Json connections = Json::array();
  for (int i = 0; i < kGateways; ++i) {
    const std::string id = "gw" + std::to_string(i);
    rules.push_back(reply_rule("/" + id + "/api/status", {{"gateway_running", true}, {"profiles", {"default", "work"}}}));
    rules.push_back(reply_rule("/" + id + "/api/profiles", {{"profiles", {{{"name", "work"}, {"display_name", "Work"}}}}}));
    connections.push_back({{"id", id}, {"kind", "remote"}, {"url", gateways.url() + "/" + id}});
  }
  ft::set_rules(platform.home(), rules, 3600);
  // The server re-reads its rules on a request: one alone first.
  ombrel::http::ClientRequest warm;
  warm.url = gateways.url() + "/settle";
  (void)ombrel::http::fetch_blocking(warm, {});
  std::ofstream(platform.home().registry) << Json{{"primary", "gw0"}, {"connections", connections}}.dump();

  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  ombrel::test::ServerLauncher server(env);
  auto signed_in = ombrel::bench::start_signed_in(server);
  if (!signed_in) return 1;
  ombrel::test::HttpClient& browser = *signed_in->browser;
  const ombrel::test::SignedInOperator& op = signed_in->op;

  // What the server's fleet service fans out with (scale 1): the same
  // sources, the default bounds.
  const auto layout = ombrel::test::shared_layout_from_environment();
  const ombrel::tovrin::GatewaySources sources{
      layout, ombrel::api::read_gateway_registry_path(ombrel::core::process_env(), *layout)};
  const ombrel::tovrin::FanoutOptions options;
  ombrel::tovrin::LastKnownInventory last_known;

  std::vector<double> route_ms;
  std::vector<double> reference_ms;
  std::size_t route_reachable = 0;
  std::size_t reference_reachable = 0;
  for (int i = 0; i < calls; ++i) {
    ombrel::test::HttpResponse reply;
    route_ms.push_back(ombrel::bench::time_ms([&] { reply = browser.get("/api/fleet/inventory", op.guarded); }));
    if (reply.status != 200) {
      std::fprintf(stderr, "inventory: %d %s\n", reply.status, reply.body.substr(0, 400).c_str());
      return 1;
    }
    route_reachable = reachable_rows(reply.body);
    ombrel::tovrin::FleetSnapshot snapshot;
    ombrel::test::HttpResponse me;
    reference_ms.push_back(ombrel::bench::time_ms([&] {
      snapshot = drive(ombrel::tovrin::probe_all_gateways(last_known, sources, ombrel::core::real_clock(),
                                                          ombrel::core::default_blocking_pool(), options));
      me = browser.get("/api/auth/me", op.guarded);
    }));
    if (me.status != 200) {
      std::fprintf(stderr, "auth/me: %d %s\n", me.status, me.body.c_str());
      return 1;
    }
    reference_reachable = 0;
    for (const auto& g : snapshot.gateways) reference_reachable += g.reachable ? 1 : 0;
  }
  server.stop();
  const double route = mean(route_ms);
  const double reference = mean(reference_ms);
  std::printf("calls of each side: %d; gateways reachable: route %zu, reference %zu (of %d)\n", calls,
              route_reachable, reference_reachable, kGateways + 1);
  std::printf("route      mean %.1f ms, median %.1f ms per call\n", route,
              ombrel::bench::PairTimes::median(route_ms));
  std::printf("reference  mean %.1f ms, median %.1f ms per call\n", reference,
              ombrel::bench::PairTimes::median(reference_ms));
  std::printf("ratio (route / reference, means): %.3f (target at most 1.25)\n", reference > 0 ? route / reference : 0);
  return 0;
}
