// POST /api/peer/runs/status through the real server against a loopback
// stand-in peer, beside the same work done by hand in the same run.
//
// Two sides, timed alternately one call each so a change of the machine's
// load slows both alike:
//
//   route      POST /api/peer/runs/status, signed in, on one kept-alive
//              connection: the registry and credential reads, the peer's
//              GET v1/runs/<id>, the reply.
//   reference  in this process: the same GET with http::fetch_detailed and
//              the same bearer header, the two records an audited request
//              adds to the security audit ledger (a ledger of its own in the
//              same folder), and one GET /api/auth/me to the server on the
//              same connection (the request's own HTTP and session check).
//
// Prints the mean and median time per call of both and the ratio of the
// means (target: at most 1.3).
//
//   OMBREL_BENCH_PEER_CALLS  calls of each side (default 1000)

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

#include "audit/ledger/ledger.hpp"
#include "audit/ledger/record.hpp"
#include "audit/startup.hpp"
#include "common.hpp"
#include "core/time/clock.hpp"
#include "http/client/client.hpp"
#include "signed_in_server.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"

namespace {

namespace asio = boost::asio;
namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

double mean(const std::vector<double>& v) { return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }

ombrel::audit::AuditEvent ledger_event(int i, const char* outcome) {
  return ombrel::audit::AuditEvent{"req-" + std::to_string(i), {"operator", "operator@example.com", "password"}, "resource.read",
                                   "peer:peer",                outcome,                      "api",
                                   std::nullopt,               std::nullopt};
}

}  // namespace

int main() {
  const int calls = ombrel::bench::env_int("OMBREL_BENCH_PEER_CALLS", 1000);
  ft::FakeTovrin platform(Json{{"lifetime", 3600}});
  ft::PlatformServer peer(platform.home(), "peer");
  std::ofstream(platform.home().tovrin_home / "config.yaml")
      << "bot_peers:\n  peer:\n    url: " << peer.url() << "/\n";

  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  env["TOVRIN_PEER_PEER_KEY"] = "bench-peer-token";
  ombrel::test::ServerLauncher server(env);
  auto signed_in = ombrel::bench::start_signed_in(server);
  if (!signed_in) return 1;
  ombrel::test::HttpClient& browser = *signed_in->browser;
  const ombrel::test::SignedInOperator& op = signed_in->op;
  // A ledger of its own beside the server's.
  const std::filesystem::path ledger_path = std::filesystem::path(server.data_dir()) / "logs" / "bench-peer-audit.jsonl";
  std::filesystem::create_directories(ledger_path.parent_path());
  auto opened = ombrel::audit::open_security_audit_log(ledger_path, ombrel::core::real_clock());
  if (!opened) {
    std::fprintf(stderr, "bench ledger: %s\n", opened.error().text().c_str());
    return 1;
  }
  const auto ledger = *opened;

  const std::string body = R"({"peer_name":"peer","run_id":"run-1"})";
  std::vector<double> route_ms;
  std::vector<double> reference_ms;
  asio::io_context io;
  for (int i = 0; i < calls; ++i) {
    ombrel::test::HttpResponse reply;
    route_ms.push_back(
        ombrel::bench::time_ms([&] { reply = browser.post("/api/peer/runs/status", body, op.guarded_json); }));
    if (reply.status != 200 || reply.body.find("\"ok\":true") == std::string::npos) {
      std::fprintf(stderr, "status: %d %s\n", reply.status, reply.body.substr(0, 400).c_str());
      return 1;
    }
    bool fetched = false;
    bool appended = false;
    ombrel::test::HttpResponse me;
    reference_ms.push_back(ombrel::bench::time_ms([&] {
      asio::co_spawn(
          io,
          [&]() -> asio::awaitable<void> {
            ombrel::http::ClientOptions options;
            options.max_body = 1024 * 1024;
            auto got = co_await ombrel::http::fetch_detailed(
                {"GET", peer.url() + "/v1/runs/run-1", {{"Authorization", "Bearer bench-peer-token"}}, ""}, options);
            fetched = got && got->status == 200;
            auto first = co_await ombrel::audit::append_security_audit_record(ledger, ledger_event(i, "authorized"));
            auto second = co_await ombrel::audit::append_security_audit_record(ledger, ledger_event(i, "succeeded"));
            appended = first && second;
            if (!first) std::fprintf(stderr, "append: %s\n", first.error().text().c_str());
          },
          asio::detached);
      io.restart();
      io.run();
      me = browser.get("/api/auth/me", op.guarded);
    }));
    if (!fetched || !appended || me.status != 200) {
      std::fprintf(stderr, "reference failed: fetched %d appended %d me %d\n", fetched, appended, me.status);
      return 1;
    }
  }
  server.stop();
  const double route = mean(route_ms);
  const double reference = mean(reference_ms);
  std::printf("calls of each side: %d\n", calls);
  std::printf("route      mean %.3f ms, median %.3f ms per call\n", route, ombrel::bench::PairTimes::median(route_ms));
  std::printf("reference  mean %.3f ms, median %.3f ms per call\n", reference,
              ombrel::bench::PairTimes::median(reference_ms));
  std::printf("ratio (route / reference, means): %.3f (target at most 1.3)\n", reference > 0 ? route / reference : 0);
  return 0;
}
