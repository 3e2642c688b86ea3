// GET /api/system/pressure through the real server beside the same work
// done by hand in the same run.
//
// The stand-in's local dashboard serves its "ok" document at the fixed
// address 127.0.0.1:9119; it and the server run in a private network
// namespace, so the port is free and no real dashboard is met. Two sides,
// timed alternately one call each so a change of the machine's load slows
// both alike:
//
//   route      GET /api/system/pressure, signed in, on one kept-alive
//              connection: the fetch, the reading, the snapshot, the reply.
//   reference  one http::fetch_detailed of the same document with the
//              route's options and json::from_text<TovrinStatus> of it in
//              this process, plus one GET /api/auth/me to the same server on
//              the same connection (neither route is audited).
//
// Then the dashboard stops answering (it reads the request and never
// replies): every reply must still come within 880 ms (1.1 x the 800 ms
// deadline); prints the slowest.
//
//   OMBREL_BENCH_PRESSURE_CALLS  calls of each side (default 2000)
//   OMBREL_BENCH_PRESSURE_HANGS  calls against the silent dashboard (default 20)

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <map>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "common.hpp"
#include "fleet/pressure.hpp"
#include "http/client/client.hpp"
#include "signed_in_server.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/private_network.hpp"
#include "support/server_launcher.hpp"

namespace {

namespace asio = boost::asio;
namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

template <class T>
T drive(asio::io_context& io, asio::awaitable<T> task) {
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.restart();
  io.run();
  return std::move(*out);
}

double mean(const std::vector<double>& v) { return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }

// The route's own fetch options.
ombrel::http::ClientOptions route_options() {
  ombrel::http::ClientOptions options;
  options.connect_timeout = ombrel::fleet::kDashboardFetchDeadline;
  options.total_timeout = ombrel::fleet::kDashboardFetchDeadline;
  options.max_body = ombrel::fleet::kDashboardStatusMaxBytes;
  options.follow_redirects = false;
  options.fresh_connection = true;
  return options;
}

int run() {
  const int calls = ombrel::bench::env_int("OMBREL_BENCH_PRESSURE_CALLS", 2000);
  const int hangs = ombrel::bench::env_int("OMBREL_BENCH_PRESSURE_HANGS", 20);
  ft::FakeTovrin platform(Json{{"lifetime", 3600}});
  ft::PlatformServer dashboard(platform.home(), "local",
                               ft::Env{{"TOVRIN_FAKE_PORT", "9119"}, {"TOVRIN_FAKE_PRESSURE", "ok"}});
  ft::set_rules(platform.home(), Json::array(), 3600);
  ombrel::test::ServerLauncher server(
      {{"AUTH_OPERATOR_USERNAME", "operator"}, {"AUTH_PASSWORD", "dummy-operator-password"}});
  auto signed_in = ombrel::bench::start_signed_in(server);
  if (!signed_in) return 1;
  ombrel::test::HttpClient& browser = *signed_in->browser;
  const ombrel::test::SignedInOperator& op = signed_in->op;

  asio::io_context io;
  std::vector<double> route_ms;
  std::vector<double> reference_ms;
  std::string last_levels;
  for (int i = 0; i < calls; ++i) {
    ombrel::test::HttpResponse reply;
    route_ms.push_back(ombrel::bench::time_ms([&] { reply = browser.get("/api/system/pressure", op.guarded); }));
    if (reply.status != 200) {
      std::fprintf(stderr, "pressure: %d %s\n", reply.status, reply.body.c_str());
      return 1;
    }
    bool read = false;
    ombrel::test::HttpResponse me;
    reference_ms.push_back(ombrel::bench::time_ms([&] {
      ombrel::http::ClientRequest request;
      request.url = std::string(ombrel::fleet::kDashboardStatusUrl);
      auto fetched = drive(io, ombrel::http::fetch_detailed(std::move(request), route_options()));
      read = fetched && ombrel::json::from_text<ombrel::fleet::TovrinStatus>(fetched->body).has_value();
      me = browser.get("/api/auth/me", op.guarded);
    }));
    if (!read || me.status != 200) {
      std::fprintf(stderr, "reference failed: read %d, auth/me %d\n", read, me.status);
      return 1;
    }
    if (i + 1 == calls) {
      const Json s = Json::parse(reply.body);
      last_levels = s["overall_pressure"].get<std::string>() + "/" + s["memory"]["pressure"].get<std::string>() + "/" +
                    s["disk"]["pressure"].get<std::string>();
    }
  }

  // A dashboard that takes the request and never answers.
  ft::set_rules(platform.home(), Json::array({{{"id", "silent"},
                                               {"surface", "http"},
                                               {"match", {{"path", "/api/status"}}},
                                               {"do", {{"no_response", true}}}}}),
                3600);
  std::vector<double> hang_ms;
  std::string hang_shape;
  for (int i = 0; i < hangs; ++i) {
    ombrel::test::HttpResponse reply;
    hang_ms.push_back(ombrel::bench::time_ms([&] { reply = browser.get("/api/system/pressure", op.guarded); }));
    const Json s = Json::parse(reply.body);
    hang_shape = std::to_string(reply.status) + " supported=" + s["supported"].dump() +
                 " source_version=" + s["source_version"].dump();
  }
  server.stop();

  const double route = mean(route_ms);
  const double reference = mean(reference_ms);
  std::printf("calls of each side: %d; last reply's levels (overall/memory/disk): %s\n", calls, last_levels.c_str());
  std::printf("route      mean %.3f ms, median %.3f ms per call\n", route, ombrel::bench::PairTimes::median(route_ms));
  std::printf("reference  mean %.3f ms, median %.3f ms per call\n", reference,
              ombrel::bench::PairTimes::median(reference_ms));
  std::printf("ratio (route / reference, means): %.3f, medians: %.3f (target at most 1.3)\n",
              reference > 0 ? route / reference : 0,
              ombrel::bench::PairTimes::median(route_ms) / ombrel::bench::PairTimes::median(reference_ms));
  const double slowest = hang_ms.empty() ? 0 : *std::max_element(hang_ms.begin(), hang_ms.end());
  std::printf("silent dashboard: %d calls, %s, slowest %.1f ms, mean %.1f ms: %s (bound 880 ms)\n", hangs,
              hang_shape.c_str(), slowest, mean(hang_ms), slowest <= 880.0 ? "within" : "OVER");
  return 0;
}

}  // namespace

int main() {
  std::string why;
  int status = 1;
  if (!ombrel::test::run_in_private_network([&] { status = run(); }, &why)) {
    std::fprintf(stderr, "no private network namespace: %s\n", why.c_str());
    return 1;
  }
  return status;
}
