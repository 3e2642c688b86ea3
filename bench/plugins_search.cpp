// The community plugin search beside the plainest means of the work it
// cannot avoid, side by side in one run.
//
//   BM_Hits    `validate_search_hit` over 100 hits of about 2 KiB each
//              (every text near its limit, 32 capabilities) plus the
//              response digest, beside the required work done directly:
//              `redact_text_lines` over the same field texts, `json::dump`
//              of the same 100 result maps and `sha256_hex` of those bytes.
//              Ratio of the medians at most 1.3.
//   BM_Search  POST /api/plugins/search through a real HTTP server on
//              loopback, beside the same two children (`tovrin plugins
//              search <query> --json`, `tovrin plugins list --json`) started
//              with posix_spawn, read to their end and waited for. Stand-in
//              commands answer at once. Ratio of the medians (50 requests
//              each) at most 1.3.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/state.hpp"
#include "common.hpp"
#include "core/crypto/crypto.hpp"
#include "core/runtime/runtime.hpp"
#include "http/routing/route_sets.hpp"
#include "http/server/server.hpp"
#include "json/writer.hpp"
#include "plugins/search/search.hpp"
#include "plugins/service.hpp"
#include "redaction/command_output.hpp"
#include "support/http_client.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ombrel;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr int kHits = 100;

std::string text_of(char c, std::size_t n, int i) {
  std::string s = std::to_string(i) + "-";
  s.append(n - s.size(), c);
  return s;
}

// One hit of about 2 KiB: every text a little under its limit.
Json make_hit(int i) {
  Json caps = Json::array();
  for (int k = 0; k < 32; ++k) caps.push_back(text_of('c', 30, k));
  return {{"name", text_of('n', 120, i)},
          {"repo", "owner-" + std::to_string(i) + "/" + std::string(240, 'r')},
          {"ref", std::string(40, 'a')},
          {"description", "A plugin that does " + std::string(480, 'd') + " things."},
          {"author", text_of('a', 120, i)},
          {"subdir", "plugins/" + std::string(240, 's')},
          {"capabilities", caps},
          {"api_version", 1}};
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

struct HitBed {
  HitBed() {
    for (int i = 0; i < kHits; ++i) hits.push_back(make_hit(i));
    plugins::SearchAnswerState state;
    Json results = Json::array();
    for (const auto& hit : hits) results.push_back(plugins::validate_search_hit(hit, state, "community"));
    normalized = {{"results", std::move(results)}, {"source", "community"}};
  }
  std::vector<Json> hits;
  // The reply's digested map, built once.
  Json normalized;
};

std::size_t validate_all(const HitBed& b) {
  plugins::SearchAnswerState state;
  Json results = Json::array();
  for (const auto& hit : b.hits) results.push_back(plugins::validate_search_hit(hit, state, "community"));
  return plugins::normalized_response_digest(results, "community").size();
}

std::size_t direct_work(const HitBed& b) {
  std::size_t n = 0;
  for (const auto& hit : b.hits) {
    for (const char* key : {"name", "repo", "ref", "description", "author", "subdir"}) {
      n += redaction::redact_text_lines(hit[key].get<std::string>()).size();
    }
    for (const auto& cap : hit["capabilities"]) n += redaction::redact_text_lines(cap.get<std::string>()).size();
  }
  return n + core::sha256_hex(json::dump(b.normalized)).size();
}

// One of each per iteration, so a changing load slows both; which one goes
// first alternates, as each leaves the heap in a different state for the
// other.
void BM_Hits(benchmark::State& state) {
  static const HitBed b;
  std::vector<double> direct, route;
  bool direct_first = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      const auto t0 = Clock::now();
      if ((k == 0) == direct_first) {
        benchmark::DoNotOptimize(direct_work(b));
        direct.push_back(ms_since(t0));
      } else {
        benchmark::DoNotOptimize(validate_all(b));
        route.push_back(ms_since(t0));
      }
    }
    direct_first = !direct_first;
  }
  state.counters["direct_ms"] = median(direct);
  state.counters["validate_ms"] = median(route);
  state.counters["ratio"] = median(route) / median(direct);
}

BENCHMARK(BM_Hits)->Unit(benchmark::kMillisecond)->Iterations(200);

void write_script(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

struct ServerBed {
  ServerBed() {
    root = bench::temp_folder("ombrel-bench-plugsearch");
    const std::string home = root + "/home";
    const std::string bin = root + "/bin";
    fs::create_directories(home);
    fs::create_directories(bin);
    Json inventory = Json::array();
    for (int i = 0; i < 10; ++i) inventory.push_back({{"name", "installed-" + std::to_string(i)}, {"status", "enabled"}});
    Json hits = Json::array();
    for (int i = 0; i < 20; ++i) hits.push_back(make_hit(i));
    std::ofstream(root + "/inventory.json") << inventory.dump() << "\n";
    std::ofstream(root + "/search.json") << Json({{"source", "community"}, {"results", hits}}).dump() << "\n";
    write_script(bin + "/tovrin", "#!/bin/sh\ncase \"$2\" in\nlist) cat '" + root + "/inventory.json';;\nsearch) cat '" +
                                      root + "/search.json';;\nesac\n");
    ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    auto layout = std::make_shared<const tovrin::Layout>(test::layout_of({{"HOME", home}, {"PATH", "/usr/bin:/bin"}}));
    auth::AuthConfig config;
    config.trusted_origins = {"http://localhost:8080"};
    service = std::make_shared<plugins::PluginsService>(
        context, layout, std::make_shared<auth::AuthState>(config, core::real_clock()), tovrin::OpsBridgeOptions{}, 1.0);
    http::RouteSets sets{router, open, owner};
    service->register_routes(sets);
    server = std::make_unique<http::Server>(runtime, core::real_clock(), http::Router(router));
    if (!server->listen("127.0.0.1", 0)) std::abort();
    server->start();
    runtime.start();
    client = std::make_unique<test::HttpClient>("127.0.0.1", server->port(), std::chrono::seconds(60));
  }
  ~ServerBed() {
    client.reset();
    server->shutdown();
    server->wait();
    runtime.stop();
    runtime.join();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string root;
  test::TestServiceContext context{test::TestServiceContext::Time::real};
  std::shared_ptr<plugins::PluginsService> service;
  http::Router router, open, owner;
  core::Runtime runtime{2};
  std::unique_ptr<http::Server> server;
  std::unique_ptr<test::HttpClient> client;
};

// Starts `argv` with `env`: standard input and error the null device,
// standard output read to its end; waits for it. The output's size.
std::size_t spawn_and_read(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  std::vector<char*> args, vars;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
  vars.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), vars.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  std::size_t total = 0;
  char buffer[65536];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
    if (n < 0) std::abort();
    total += static_cast<std::size_t>(n);
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return total;
}

void BM_Search(benchmark::State& state) {
  static ServerBed b;
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  std::vector<double> direct, route;
  for (auto _ : state) {
    auto t0 = Clock::now();
    spawn_and_read({"tovrin", "plugins", "search", "weather", "--json"}, env);
    spawn_and_read({"tovrin", "plugins", "list", "--json"}, env);
    direct.push_back(ms_since(t0));
    t0 = Clock::now();
    auto searched = b.client->request("POST", "/api/plugins/search",
                                      {{"origin", "http://localhost:8080"}, {"content-type", "application/json"}},
                                      R"({"query":"weather"})");
    route.push_back(ms_since(t0));
    if (searched.status != 200 || searched.body.find("\"installable\":true") == std::string::npos) {
      state.SkipWithError(("search failed: " + searched.body.substr(0, 300)).c_str());
      break;
    }
  }
  state.counters["direct_ms"] = median(direct);
  state.counters["route_ms"] = median(route);
  state.counters["ratio"] = median(route) / median(direct);
}

BENCHMARK(BM_Search)->Unit(benchmark::kMillisecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
