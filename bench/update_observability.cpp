// GET /api/fleet/update-observability through the real server beside the
// same work done by hand in the same run.
//
// The stand-in plays 50 remote gateways (one platform server, one path
// prefix each), every one answering its status and profiles at once and its
// three update documents (status, plan, latest receipt) at 64 KiB each, and
// this device (`tovrin gateway list`; its dashboard is a closed port). Two
// sides, timed alternately one call each so a change of the machine's load
// slows both alike:
//
//   route      GET /api/fleet/update-observability, signed in, on one
//              kept-alive connection: the fan-out, 150 evidence GETs at
//              once, reading and validating them, the rows, the reply.
//   reference  tovrin::probe_all_gateways in this process on the same
//              registry, then the same 150 GETs at once through
//              http::fetch_detailed (bodies discarded; at most 128 in
//              flight, as the route allows: the stand-in's listen backlog
//              is 128, and a connection past it waits a second for its
//              SYN to be sent again), plus one GET
//              /api/auth/me to the same server on the same connection
//              (neither route is audited).
//
// Prints the mean and median time per call of both and the ratio of the
// means (target: at most 1.3).
//
//   OMBREL_BENCH_UPDATE_CALLS  calls of each side (default 50)

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/settings/tovrin_settings.hpp"
#include "core/runtime/blocking.hpp"
#include "common.hpp"
#include "core/time/clock.hpp"
#include "core/env/env.hpp"
#include "core/async/semaphore.hpp"
#include "fleet/updates/update_client.hpp"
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
namespace http = ombrel::http;
using Json = nlohmann::json;

constexpr int kGateways = 50;

Json rule(const std::string& path, Json reply) {
  return {{"id", path}, {"surface", "http"}, {"match", {{"path", path}}}, {"do", std::move(reply)}};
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

asio::awaitable<std::expected<http::ClientResponse, http::FetchFailure>> fetch_one(
    ombrel::core::Semaphore& in_flight, http::ClientRequest request, http::ClientOptions options) {
  auto permit = co_await in_flight.acquire();
  co_return co_await http::fetch_detailed(ombrel::core::default_blocking_pool(), std::move(request), std::move(options));
}

// The same GETs at once, as the route's client sends them (at most as many
// in flight as it allows); how many came back with a body.
asio::awaitable<std::size_t> fetch_all(std::vector<std::string> urls) {
  ombrel::core::Semaphore in_flight(ombrel::fleet::kUpdateFetchesInFlight);
  http::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.total_timeout = std::chrono::seconds(5);
  options.max_body = ombrel::fleet::kUpdateEvidenceLimit;
  options.report_oversized_body = true;
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, fetch_one(in_flight, {}, options), asio::deferred));
  std::vector<Op> ops;
  for (auto& url : urls) {
    http::ClientRequest request;
    request.url = std::move(url);
    ops.push_back(asio::co_spawn(executor, fetch_one(in_flight, std::move(request), options), asio::deferred));
  }
  auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  std::size_t ok = 0;
  for (const auto& r : results) ok += r && r->status == 200 && !r->body.empty() ? 1 : 0;
  co_return ok;
}

asio::awaitable<std::size_t> reference_call(ombrel::tovrin::LastKnownInventory& last_known,
                                            ombrel::tovrin::GatewaySources sources, std::vector<std::string> urls) {
  (void)co_await ombrel::tovrin::probe_all_gateways(last_known, std::move(sources), ombrel::core::real_clock(),
                                                    ombrel::core::default_blocking_pool());
  co_return co_await fetch_all(std::move(urls));
}

std::size_t available_rows(const std::string& body) {
  std::size_t n = 0;
  for (const auto& r : Json::parse(body)["rows"]) n += r["status_capability"] == "available" ? 1 : 0;
  return n;
}

}  // namespace

int main() {
  const int calls = ombrel::bench::env_int("OMBREL_BENCH_UPDATE_CALLS", 50);
  ft::FakeTovrin platform(Json{{"lifetime", 3600}, {"profiles", {{"work", Json::object()}}}});
  for (const auto& [k, v] : platform.env()) ::setenv(k.c_str(), v.c_str(), 1);
  for (const char* k : {"TOVRIN_HOME", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"}) ::unsetenv(k);
  ft::PlatformServer gateways(platform.home(), "remote");
  Json rules = Json::array();
  Json connections = Json::array();
  std::vector<std::string> urls;
  for (int i = 0; i < kGateways; ++i) {
    const std::string id = "gw" + std::to_string(i);
    const std::string base = "/" + id;
    rules.push_back(rule(base + "/api/status",
                         {{"status", 200}, {"body_json", {{"gateway_running", true}, {"profiles", {"default", "work"}}}}}));
    for (std::string_view path : {ombrel::fleet::kUpdateCheckPath, ombrel::fleet::kUpdatePlanPath,
                                  ombrel::fleet::kUpdateReceiptPath}) {
      rules.push_back(rule(base + std::string(path), {{"evidence", {{"pad_to", 65536}}}}));
      urls.push_back(gateways.url() + base + std::string(path));
    }
    connections.push_back({{"id", id}, {"kind", "remote"}, {"url", gateways.url() + base}});
  }
  ft::set_rules(platform.home(), rules, 3600);
  http::ClientRequest warm;
  warm.url = gateways.url() + "/settle";
  (void)http::fetch_blocking(warm, {});
  std::ofstream(platform.home().registry) << Json{{"primary", "gw0"}, {"connections", connections}}.dump();

  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  // This device's dashboard: a closed port, refused at once on both sides' terms.
  env["OMBREL_TOVRIN_DASHBOARD_URL"] = "http://127.0.0.1:1";
  ombrel::test::ServerLauncher server(env);
  auto signed_in = ombrel::bench::start_signed_in(server);
  if (!signed_in) return 1;
  ombrel::test::HttpClient& browser = *signed_in->browser;
  const ombrel::test::SignedInOperator& op = signed_in->op;

  const auto layout = ombrel::test::shared_layout_from_environment();
  const ombrel::tovrin::GatewaySources sources{
      layout, ombrel::api::read_gateway_registry_path(ombrel::core::process_env(), *layout)};
  ombrel::tovrin::LastKnownInventory last_known;

  std::vector<double> route_ms;
  std::vector<double> reference_ms;
  std::size_t route_available = 0;
  std::size_t reference_bodies = 0;
  for (int i = 0; i < calls; ++i) {
    ombrel::test::HttpResponse reply;
    route_ms.push_back(
        ombrel::bench::time_ms([&] { reply = browser.get("/api/fleet/update-observability", op.guarded); }));
    if (reply.status != 200) {
      std::fprintf(stderr, "update-observability: %d %s\n", reply.status, reply.body.substr(0, 400).c_str());
      return 1;
    }
    route_available = available_rows(reply.body);
    ombrel::test::HttpResponse me;
    reference_ms.push_back(ombrel::bench::time_ms([&] {
      reference_bodies = drive(reference_call(last_known, sources, urls));
      me = browser.get("/api/auth/me", op.guarded);
    }));
    if (me.status != 200) {
      std::fprintf(stderr, "auth/me: %d %s\n", me.status, me.body.c_str());
      return 1;
    }
  }
  server.stop();
  const double route = mean(route_ms);
  const double reference = mean(reference_ms);
  std::printf("calls of each side: %d; route rows with valid status evidence %zu (of %d), reference bodies %zu (of %zu)\n",
              calls, route_available, kGateways * 2, reference_bodies, urls.size());
  std::printf("route      mean %.1f ms, median %.1f ms per call\n", route, ombrel::bench::PairTimes::median(route_ms));
  std::printf("reference  mean %.1f ms, median %.1f ms per call\n", reference,
              ombrel::bench::PairTimes::median(reference_ms));
  std::printf("ratio (route / reference, means): %.3f (target at most 1.3)\n", reference > 0 ? route / reference : 0);
  return 0;
}
