// GET /api/plugins/control beside the children it cannot avoid, side by
// side in one run, through a real HTTP server on loopback.
//
//   BM_Control  the three children of one listing (`tovrin plugins list
//               --json`, the search probe, the ops bridge's
//               plugin_settings.list with its request on standard input),
//               each started with posix_spawn, read to its end and waited
//               for, beside GET /api/plugins/control starting the same
//               programs with the same arguments and environment. Stand-in
//               commands answer at once: 50 plugins, one setting each.
//               Ratio of the medians (30 requests each) at most 1.3.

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
#include "core/runtime/runtime.hpp"
#include "embedded/scripts.hpp"
#include "http/routing/route_sets.hpp"
#include "http/server/server.hpp"
#include "plugins/service.hpp"
#include "support/http_client.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace ombrel;
using Json = nlohmann::json;

constexpr int kPlugins = 50;

void write_script(const std::string& path, const std::string& text) {
  std::ofstream(path) << text;
  ::chmod(path.c_str(), 0755);
}

struct Bed {
  Bed() {
    root = bench::temp_folder("ombrel-bench-plugins");
    home = root + "/home";
    const std::string agent = root + "/agent";
    const std::string bin = root + "/bin";
    fs::create_directories(home);
    fs::create_directories(agent + "/venv/bin");
    fs::create_directories(bin);
    Json inventory = Json::array();
    Json settings = Json::object();
    for (int i = 0; i < kPlugins; ++i) {
      const std::string id = "plugin-" + std::to_string(i);
      inventory.push_back({{"name", id}, {"status", "enabled"}, {"version", "1.0"},
                           {"description", "a plugin"}, {"source", "user"}});
      settings[id] = Json::array({{{"key", "endpoint"}, {"type", "string"}, {"label", "Endpoint"},
                                   {"description", ""}, {"required", false}, {"value", "http://x"}}});
      ids.push_back(id);
    }
    std::ofstream(root + "/inventory.json") << inventory.dump() << "\n";
    std::ofstream(root + "/settings.json") << Json({{"ok", true}, {"value", {{"plugins", settings}}}}).dump() << "\n";
    write_script(bin + "/tovrin", "#!/bin/sh\ncase \"$2\" in\nlist) cat '" + root +
                                      "/inventory.json';;\nsearch) printf '{\"results\": []}\\n';;\nesac\n");
    write_script(agent + "/venv/bin/python", "#!/bin/sh\ncat >/dev/null\ncat '" + root + "/settings.json'\n");
    ::setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);
    layout = std::make_shared<const tovrin::Layout>(test::layout_of(
        {{"HOME", home}, {"TOVRIN_AGENT_DIR", agent}, {"TOVRIN_OPS_BRIDGE_PYTHONPATH", agent}, {"PATH", "/usr/bin:/bin"}}));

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
  ~Bed() {
    client.reset();
    server->shutdown();
    server->wait();
    runtime.stop();
    runtime.join();
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::string root;
  std::string home;
  std::vector<std::string> ids;
  test::TestServiceContext context{test::TestServiceContext::Time::real};
  std::shared_ptr<const tovrin::Layout> layout;
  std::shared_ptr<plugins::PluginsService> service;
  http::Router router, open, owner;
  core::Runtime runtime{2};
  std::unique_ptr<http::Server> server;
  std::unique_ptr<test::HttpClient> client;
};

Bed& bed() {
  static Bed b;
  return b;
}

// Starts `argv` with `env` in `cwd`: standard input the null device or a
// pipe given `input`, standard output read to its end, standard error the
// null device; waits for it. The output's size.
std::size_t spawn_and_read(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                           const std::string& cwd, const std::string* input) {
  int out[2];
  int in[2] = {-1, -1};
  if (::pipe2(out, O_CLOEXEC) != 0) std::abort();
  if (input && ::pipe2(in, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) {
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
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
  if (input) {
    ::close(in[0]);
    if (::write(in[1], input->data(), input->size()) != static_cast<ssize_t>(input->size())) std::abort();
    ::close(in[1]);
  }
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

std::vector<std::string> service_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

void direct_listing(Bed& b) {
  const auto env = service_environment();
  spawn_and_read({"tovrin", "plugins", "list", "--json"}, env, "", nullptr);
  spawn_and_read({"tovrin", "plugins", "search", "ombrel-structured-probe-no-match", "--json"}, env, "", nullptr);
  auto bridge_env = env;
  const auto dir = b.layout->ops_bridge_dir();
  bridge_env.push_back("HOME=" + b.layout->home());
  bridge_env.push_back("TOVRIN_HOME=" + b.layout->agent_home_trimmed());
  bridge_env.push_back("TOVRIN_ROOT=" + b.layout->root());
  bridge_env.push_back("PYTHONPATH=" + b.layout->ops_bridge_module_path().value_or(""));
  const std::string request = Json({{"op", "plugin_settings.list"}, {"plugin_ids", b.ids}}).dump();
  spawn_and_read({b.layout->interpreter(dir), "-c", std::string(embedded::ops_bridge_script())}, bridge_env,
                 dir.value_or(b.layout->home()), &request);
}

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// One direct run and one GET per iteration, alternately, so a load that
// changes during the run slows both alike.
void BM_Control(benchmark::State& state) {
  Bed& b = bed();
  std::vector<double> direct, route;
  for (auto _ : state) {
    auto t0 = Clock::now();
    direct_listing(b);
    direct.push_back(ms_since(t0));
    t0 = Clock::now();
    auto listed = b.client->request("GET", "/api/plugins/control", {{"origin", "http://localhost:8080"}});
    route.push_back(ms_since(t0));
    if (listed.status != 200 || listed.body.find("\"structured_search\":true") == std::string::npos ||
        listed.body.find("\"fields\"") == std::string::npos) {
      state.SkipWithError(("listing failed: " + listed.body.substr(0, 300)).c_str());
      break;
    }
  }
  state.counters["direct_ms"] = median(direct);
  state.counters["route_ms"] = median(route);
  state.counters["ratio"] = median(route) / median(direct);
}

BENCHMARK(BM_Control)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace

BENCHMARK_MAIN();
