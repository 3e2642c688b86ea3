// POST /api/gateway/action through the real server under concurrency,
// beside the same children started by hand in the same run.
//
// The stand-in's `tovrin gateway status` sleeps 200 ms before it answers.
// Two sides, timed alternately one round each so a change of the machine's
// load slows both alike:
//
//   route      20 signed-in clients, each on its own kept-alive connection,
//              POST {"action":"status"} at once; the round ends with the
//              last reply. Each request is guarded, audited (two ledger
//              records) and runs one child.
//   reference  in this process, 20 `tovrin gateway status` children started
//              at once through core::process::run, and the 40 ledger appends
//              the audited requests make (append_security_audit_record, a
//              ledger in the server's ledger folder), all concurrent on two
//              threads (the server's worker count).
//
// A route that ran the commands one after another, or starved the blocking
// pool, would take 20 × 200 ms; both sides should take little more than one
// child's 200 ms. Prints the median wall time of a round of both and the
// ratio of the medians (target: at most 1.3).
//
//   OMBREL_BENCH_GATEWAY_ROUNDS  rounds of each side (default 20)

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "audit/ledger/ledger.hpp"
#include "audit/ledger/record.hpp"
#include "audit/startup.hpp"
#include "common.hpp"
#include "core/time/clock.hpp"
#include "core/process/run.hpp"
#include "signed_in_server.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"

namespace {

namespace asio = boost::asio;
namespace ft = ombrel::test::fake_tovrin;
namespace audit = ombrel::audit;
namespace process = ombrel::core::process;
using Json = nlohmann::json;

constexpr int kConcurrent = 20;
constexpr int kWorkers = 2;

audit::AuditEvent gateway_event(int i) {
  return audit::AuditEvent{"req-" + std::to_string(i), {"password:operator", "operator@localhost", "password"},
                           "gateway.command",          "tovrin-gateway",
                           "authorized",               "api",
                           std::nullopt,               std::nullopt};
}

// Every child and append of one round at once on `kWorkers` threads; false
// when any failed.
bool reference_round(const std::shared_ptr<audit::SecurityAuditLog>& ledger) {
  asio::io_context io;
  std::atomic<int> failures{0};
  for (int i = 0; i < kConcurrent; ++i) {
    asio::co_spawn(
        io,
        [&failures]() -> asio::awaitable<void> {
          process::Command command("tovrin");
          command.args = {"gateway", "status"};
          process::RunOptions options;
          options.deadline = std::chrono::seconds(15);
          auto run = co_await process::run(std::move(command), std::move(options));
          if (!run || !run->status.success()) failures.fetch_add(1);
        },
        asio::detached);
  }
  for (int i = 0; i < 2 * kConcurrent; ++i) {
    asio::co_spawn(
        io,
        [&failures, &ledger, i]() -> asio::awaitable<void> {
          if (!co_await audit::append_security_audit_record(ledger, gateway_event(i))) failures.fetch_add(1);
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < kWorkers; ++t) threads.emplace_back([&io] { io.run(); });
  for (auto& t : threads) t.join();
  return failures.load() == 0;
}

// The 20 posts at once, each client on its own connection; false when any
// was not a successful command.
bool route_round(std::vector<std::unique_ptr<ombrel::test::HttpClient>>& clients,
                 const ombrel::test::HeaderList& headers) {
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (auto& client : clients) {
    threads.emplace_back([&client, &headers, &failures] {
      auto reply = client->post("/api/gateway/action", R"({"action":"status"})", headers);
      if (reply.status != 200 || reply.body.find(R"("ok":true)") == std::string::npos) {
        std::fprintf(stderr, "action: %d %s\n", reply.status, reply.body.substr(0, 300).c_str());
        failures.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  return failures.load() == 0;
}

}  // namespace

int main() {
  const int rounds = ombrel::bench::env_int("OMBREL_BENCH_GATEWAY_ROUNDS", 20);
  ft::FakeTovrin platform(Json{{"lifetime", 3600}});
  ft::set_rules(platform.home(),
                Json::array({{{"id", "slow-status"},
                              {"surface", "cli"},
                              {"match", {{"command_prefix", {"gateway", "status"}}}},
                              {"do", {{"sleep", 0.2}, {"stdout", "Gateway for default: running\n"}}}}}),
                3600);
  for (const auto& [k, v] : platform.env()) ::setenv(k.c_str(), v.c_str(), 1);
  const std::filesystem::path ledgers = platform.home().home / "ledgers";
  std::filesystem::create_directories(ledgers);

  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  env["OMBREL_APPROVAL_ALLOWED_EMAILS"] = "operator@localhost";
  env["OMBREL_SECURITY_AUDIT_LOG"] = (ledgers / "server-audit.jsonl").string();
  env["OMBREL_WORKER_THREADS"] = std::to_string(kWorkers);
  ombrel::test::ServerLauncher server(env);
  auto signed_in = ombrel::bench::start_signed_in(server);
  if (!signed_in) return 1;
  ombrel::test::HttpClient& browser = *signed_in->browser;
  const ombrel::test::SignedInOperator& op = signed_in->op;
  std::vector<std::unique_ptr<ombrel::test::HttpClient>> clients;
  for (int i = 0; i < kConcurrent; ++i) {
    clients.push_back(
        std::make_unique<ombrel::test::HttpClient>("127.0.0.1", server.port(), std::chrono::seconds(60)));
  }
  auto ledger = audit::open_security_audit_log(ledgers / "reference-audit.jsonl", ombrel::core::real_clock());
  if (!ledger) {
    std::fprintf(stderr, "ledger: %s\n", ledger.error().text().c_str());
    return 1;
  }

  std::vector<double> route_ms;
  std::vector<double> reference_ms;
  for (int i = 0; i < rounds; ++i) {
    bool ok = true;
    route_ms.push_back(ombrel::bench::time_ms([&] { ok = route_round(clients, op.guarded_json); }));
    if (!ok) return 1;
    reference_ms.push_back(ombrel::bench::time_ms([&] { ok = reference_round(*ledger); }));
    if (!ok) {
      std::fprintf(stderr, "reference round failed\n");
      return 1;
    }
  }
  server.stop();
  const double route = ombrel::bench::PairTimes::median(route_ms);
  const double reference = ombrel::bench::PairTimes::median(reference_ms);
  std::printf("rounds of each side: %d; %d commands of 200 ms at once per round\n", rounds, kConcurrent);
  std::printf("route      median %.1f ms per round\n", route);
  std::printf("reference  median %.1f ms per round\n", reference);
  std::printf("ratio (route / reference, medians): %.3f (target at most 1.3)\n", reference > 0 ? route / reference : 0);
  return 0;
}
