// GET /api/gateway/status through the real server beside the same work done
// by hand in the same run.
//
// The stand-in's fast `tovrin` (gateway list, pairing list) and approval
// probe; the gateway's files written by the fixture. Two sides, timed
// alternately one call each so a change of the machine's load slows both
// alike:
//
//   route      GET /api/gateway/status, signed in as an approver, on one
//              kept-alive connection: two children, the five agent files,
//              the probe child, the topology, the reply (an audited read).
//   reference  in this process, one after the other: `tovrin gateway list`
//              and `tovrin pairing list` through core::process::run, the
//              approval probe (its interpreter child), the same five
//              core::read_file reads, two append_security_audit_record
//              appends to a ledger in a data folder on the same file system,
//              and one GET /api/auth/me to the same server (the request's
//              own HTTP and session check).
//
// Prints the mean and median time per call of both and the ratio of the
// means (target: at most 1.3).
//
//   OMBREL_BENCH_GATEWAY_STATUS_CALLS  calls of each side (default 200)

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "approvals/socket/probe.hpp"
#include "audit/ledger/ledger.hpp"
#include "audit/startup.hpp"
#include "common.hpp"
#include "core/time/clock.hpp"
#include "core/files/fs.hpp"
#include "core/process/run.hpp"
#include "signed_in_server.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/layout.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"

namespace {

namespace asio = boost::asio;
namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

template <class T>
T drive(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  return std::move(*out);
}

double mean(const std::vector<double>& v) { return v.empty() ? 0 : std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }

Json fixture() {
  Json platforms = Json::object();
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    platforms["p" + n] = {{"state", "connected"}, {"listener_base", "http://127.0.0.1:86" + n + "0/x"}};
    platforms["work:p" + n] = {{"state", "connected"}, {"ingress_url", "https://h.example.test/p/work/p" + n}};
  }
  return {{"lifetime", 3600},
          {"root",
           {{"gateway", {{"running", true}, {"pid", 4242}}},
            {"state_db", false},
            {"config_text", "gateway:\n  multiplex_profiles: true\n  platforms:\n    telegram: {enabled: no}\n"
                            "    slack: {}\n"},
            {"env_text", "TELEGRAM_HOME_CHANNEL=-100\nexport SLACK_HOME_CHANNEL='C1'\n"}}},
          {"profiles", {{"work", {{"state_db", false}}}}},
          {"files",
           {{".tovrin/config.env", "DISCORD_HOME_CHANNEL_THREAD_ID=4\n"},
            {".tovrin/gateway_state.json",
             Json{{"pid", 4242}, {"served_profiles", {"work"}}, {"platforms", platforms}}.dump()},
            {".tovrin/gateway_migration.json", R"({"primary":"work","secondaries":["ops"]})"}}}};
}

ombrel::core::process::Command tovrin_command(const char* a, const char* b) {
  ombrel::core::process::Command command("tovrin");
  command.arg(a).arg(b);
  return command;
}

// One reference call's own work, without the HTTP request.
asio::awaitable<bool> reference_work(const ombrel::tovrin::Layout& layout, const std::vector<std::string>& files,
                                     std::shared_ptr<ombrel::audit::SecurityAuditLog> ledger, int i) {
  namespace proc = ombrel::core::process;
  proc::RunOptions options;
  options.deadline = std::chrono::seconds(15);
  auto list = co_await proc::run(tovrin_command("gateway", "list"), options);
  auto pairing = co_await proc::run(tovrin_command("pairing", "list"), options);
  auto probe = co_await ombrel::approvals::probe_approval_ipc_support(layout);
  std::size_t read = 0;
  for (const auto& path : files) read += ombrel::core::read_file(path, 4 * 1024 * 1024) ? 1 : 0;
  bool appended = true;
  for (int k = 0; k < 2; ++k) {
    ombrel::audit::AuditEvent event{"req-" + std::to_string(i) + "-" + std::to_string(k),
                                    {"operator", "operator@localhost", "password"},
                                    "gateway.read",
                                    "tovrin-gateway",
                                    "authorized",
                                    "api",
                                    std::nullopt,
                                    std::nullopt};
    appended = appended && co_await ombrel::audit::append_security_audit_record(ledger, std::move(event));
  }
  co_return list && pairing && probe && read == files.size() && appended;
}

}  // namespace

int main() {
  const int calls = ombrel::bench::env_int("OMBREL_BENCH_GATEWAY_STATUS_CALLS", 200);
  ft::FakeTovrin platform(fixture());
  for (const auto& [k, v] : platform.env()) ::setenv(k.c_str(), v.c_str(), 1);
  for (const char* k : {"TOVRIN_HOME", "TOVRIN_PROFILE", "OMBREL_TOVRIN_RUNTIME_DIR"}) ::unsetenv(k);

  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["OMBREL_DATA_DIR"] = platform.home().home.string() + "/data";
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  env["OMBREL_APPROVAL_ALLOWED_EMAILS"] = "operator@localhost";
  ombrel::test::ServerLauncher server(env);
  auto signed_in = ombrel::bench::start_signed_in(server);
  if (!signed_in) return 1;
  ombrel::test::HttpClient& browser = *signed_in->browser;
  const ombrel::test::SignedInOperator& op = signed_in->op;

  const ombrel::tovrin::Layout layout = ombrel::test::layout_from_environment();
  const std::string root = platform.home().tovrin_home.string();
  const std::vector<std::string> files = {root + "/.env", root + "/config.env", root + "/config.yaml",
                                          root + "/gateway_state.json", root + "/gateway_migration.json"};
  // A ledger of its own beside the server's data folder, on the same file
  // system.
  const auto ledger_dir = platform.home().home / "bench-data" / "logs";
  std::filesystem::create_directories(ledger_dir);
  auto ledger = ombrel::audit::open_security_audit_log(ledger_dir / "ombrel-security-audit.jsonl",
                                                       ombrel::core::real_clock());
  if (!ledger) {
    std::fprintf(stderr, "ledger: %s\n", ledger.error().text().c_str());
    return 1;
  }

  std::vector<double> route_ms;
  std::vector<double> reference_ms;
  for (int i = 0; i < calls; ++i) {
    ombrel::test::HttpResponse reply;
    route_ms.push_back(ombrel::bench::time_ms([&] { reply = browser.get("/api/gateway/status", op.guarded); }));
    if (reply.status != 200) {
      std::fprintf(stderr, "gateway status: %d %s\n", reply.status, reply.body.substr(0, 400).c_str());
      return 1;
    }
    bool done = false;
    ombrel::test::HttpResponse me;
    reference_ms.push_back(ombrel::bench::time_ms([&] {
      done = drive(reference_work(layout, files, *ledger, i));
      me = browser.get("/api/auth/me", op.guarded);
    }));
    if (!done || me.status != 200) {
      std::fprintf(stderr, "reference failed: work %d, auth/me %d\n", done ? 1 : 0, me.status);
      return 1;
    }
  }
  server.stop();
  const double route = mean(route_ms);
  const double reference = mean(reference_ms);
  std::printf("calls of each side: %d\n", calls);
  std::printf("route      mean %.2f ms, median %.2f ms per call\n", route, ombrel::bench::PairTimes::median(route_ms));
  std::printf("reference  mean %.2f ms, median %.2f ms per call\n", reference,
              ombrel::bench::PairTimes::median(reference_ms));
  std::printf("ratio (route / reference, means): %.3f (target at most 1.3)\n", reference > 0 ? route / reference : 0);
  return 0;
}
