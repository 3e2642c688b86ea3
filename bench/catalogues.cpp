// The catalogues' children, each beside the bare work it wraps, in one run:
//   BM_CatalogRouteBesideWrapper  GET /api/models/catalog?agent_id=kivo on a
//                                 loopback server (the stand-in's interpreter
//                                 answers the script at once), and the same
//                                 interpreter and script spawned with the same
//                                 environment, its output read directly; five
//                                 turns of ten each. `ratio` = route / direct.
//   BM_RunScriptBesideSpawn       tovrin::run_script of /bin/true 2,000 times,
//                                 and posix_spawn + read of both pipes +
//                                 waitpid of the same 2,000 times. `ratio` =
//                                 runner / bare.
//   BM_SkillBridge500             the skill-surface bridge over a stand-in
//                                 platform of 500 skills, and the same script
//                                 run directly by /usr/bin/python3 with the
//                                 same environment and folder: seconds of each
//                                 (the bridge's budget is 5 s).
//   BM_EffectiveSkillsRouteBesideSpawn
//                                 the owner broker's GET /api/skills, in
//                                 process through the owner set, and the same
//                                 interpreter, script and cleared environment
//                                 spawned with posix_spawn, read to the end,
//                                 waited for and parsed with
//                                 read_skill_bridge_output; 30 of each,
//                                 alternating. `ratio` = median route / median
//                                 reference.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "agents/routes.hpp"
#include "api/settings/agents_settings.hpp"
#include "common.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/runtime.hpp"
#include "embedded/scripts.hpp"
#include "http/routing/route_sets.hpp"
#include "http/routing/router.hpp"
#include "http/server/server.hpp"
#include "skills/service.hpp"
#include "skills/skill_bridge.hpp"
#include "store/app_store.hpp"
#include "store/handle.hpp"
#include "store/service.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "tovrin/runners/script_run.hpp"
#include "support/store_service.hpp"

extern char** environ;

namespace {

using namespace ombrel;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace ft = test::fake_tovrin;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Spawns argv with envp, reads both pipes to their end, waits; false on failure.
bool spawn_read_wait(const std::vector<std::string>& argv, const std::vector<std::string>& env, std::string* out) {
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  char buffer[8192];
  for (int fd : {out_pipe[0], err_pipe[0]}) {
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) {
      if (out && fd == out_pipe[0]) out->append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::string> env_entries(const Json& env) {
  std::vector<std::string> out;
  for (const auto& [name, value] : env.items()) out.push_back(name + "=" + value.get<std::string>());
  return out;
}

std::vector<std::string> process_env() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

void BM_CatalogRouteBesideWrapper(benchmark::State& state) {
  ft::FakeTovrin platform(Json::object(), "two_profiles");
  const Json answer = {{"providers", {{{"id", "fake"}, {"label", "Fake"}, {"authenticated", true},
                                       {"configured", true}, {"usable", true}}}},
                       {"models", {{"fake", {"fake-model"}}}},
                       {"source", "tovrin_cli.inventory"}};
  ft::set_rules(platform.home(), Json::array({{{"id", "at-once"},
                                               {"surface", "interp"},
                                               {"match", {{"mode", "file"}}},
                                               {"do", {{"stdout", answer.dump()}, {"exit", 0}}}}}));
  const ft::Env env = platform.env();
  auto store = ombrel::test::make_store_service(store::make_store_handle(store::default_app_store()),
                                                     platform.home().home.string() + "/store.json");
  auto routes = std::make_shared<agents::AgentRoutes>();
  routes->store = store;
  routes->layout = std::make_shared<const tovrin::Layout>(test::layout_of(env));
  routes->data_dir = platform.home().home.string() + "/data";
  routes->settings = ombrel::api::read_agents_settings(test::lookup_of(env));
  routes->clock = &ombrel::core::real_clock();
  routes->pool = &ombrel::core::default_blocking_pool();
  routes->diag = &ombrel::core::process_diag_output();
  http::Router router;
  agents::register_routes(router, std::move(routes));
  core::Runtime runtime(2);
  http::Server server(runtime, ombrel::core::real_clock(), std::move(router));
  if (!server.listen("127.0.0.1", 0)) return state.SkipWithError("listen");
  server.start();
  runtime.start();
  test::HttpClient client("127.0.0.1", server.port(), std::chrono::seconds(60));
  const std::string target = "/api/models/catalog?agent_id=kivo";
  if (client.get(target).status != 200) return state.SkipWithError("route");
  const Json call = ft::read_calls(platform.home(), "interp", "call").back();
  std::vector<std::string> argv;
  for (const auto& a : call["argv"]) argv.push_back(a);
  const std::vector<std::string> child_env = env_entries(call["env"]);

  constexpr int kTurns = 5;
  constexpr int kEach = 10;
  double route_s = 0;
  double direct_s = 0;
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      auto start = Clock::now();
      for (int i = 0; i < kEach; ++i) {
        if (client.get(target).status != 200) state.SkipWithError("route");
      }
      route_s += seconds_since(start);
      start = Clock::now();
      for (int i = 0; i < kEach; ++i) {
        std::string out;
        if (!spawn_read_wait(argv, child_env, &out)) state.SkipWithError("direct");
      }
      direct_s += seconds_since(start);
    }
  }
  const double n = static_cast<double>(state.iterations()) * kTurns * kEach;
  state.counters["route_ms"] = route_s / n * 1e3;
  state.counters["direct_ms"] = direct_s / n * 1e3;
  state.counters["ratio"] = route_s / direct_s;
  server.shutdown();
  server.wait();
  runtime.stop();
  runtime.join();
}

// The two sides alternate in blocks of 100 runs, so a change in the
// machine's load during the run weighs on both alike.
void BM_RunScriptBesideSpawn(benchmark::State& state) {
  constexpr int kRuns = 2000;
  constexpr int kBlock = 100;
  const std::vector<std::string> argv = {"/bin/true"};
  const std::vector<std::string> env = process_env();
  bench::IoThread io;
  double runner_s = 0;
  double bare_s = 0;
  for (auto _ : state) {
    for (int done = 0; done < kRuns; done += kBlock) {
      auto start = Clock::now();
      const bool ok = io.run([&]() -> boost::asio::awaitable<bool> {
        for (int i = 0; i < kBlock; ++i) {
          tovrin::ScriptRun run;
          run.interpreter = "/bin/true";
          run.inline_source = "exit 0";
          run.deadline = std::chrono::seconds(60);
          run.max_output = skills::kSkillBridgeOutputLimit;
          auto ran = co_await tovrin::run_script(std::move(run));
          if (!ran || !ran->status.success()) co_return false;
        }
        co_return true;
      }());
      runner_s += seconds_since(start);
      if (!ok) state.SkipWithError("runner");
      start = Clock::now();
      for (int i = 0; i < kBlock; ++i) {
        if (!spawn_read_wait(argv, env, nullptr)) state.SkipWithError("bare");
      }
      bare_s += seconds_since(start);
    }
  }
  const double n = static_cast<double>(state.iterations()) * kRuns;
  state.counters["runner_us"] = runner_s / n * 1e6;
  state.counters["bare_us"] = bare_s / n * 1e6;
  state.counters["ratio"] = runner_s / bare_s;
}

void BM_SkillBridge500(benchmark::State& state) {
  Json files = Json::object();
  for (int i = 0; i < 500; ++i) {
    const std::string name = "skill-" + std::to_string(i);
    const std::string folder = i % 2 == 0 ? name : "category-" + std::to_string(i % 7) + "/" + name;
    files[".tovrin/skills/" + folder + "/SKILL.md"] =
        "---\nname: " + name + "\ndescription: Benchmark skill " + std::to_string(i) + "\n---\nBody.\n";
  }
  ft::FakeTovrin platform(Json{{"files", files}});
  skills::SkillBridge bridge;
  bridge.store = ombrel::test::make_store_service(store::make_store_handle(store::default_app_store()),
                                                       platform.home().home.string() + "/store.json");
  bridge.layout = std::make_shared<const tovrin::Layout>(test::layout_of(platform.env()));
  // Measured, not judged: a run past the 5 s budget still reports its time.
  bridge.duration_scale = 12.0;
  bridge.pool = &ombrel::core::default_blocking_pool();
  const std::string home = platform.home().home.string();
  const std::vector<std::string> argv = {"/usr/bin/python3", "-c", std::string(embedded::skill_surface_script())};
  const std::vector<std::string> env = {"HOME=" + home, "TOVRIN_HOME=" + platform.home().tovrin_home.string(),
                                        "TVO_BROKER_PROFILE=kivo", "PYTHONPATH=" + home + "/.tovrin/tovrin-agent",
                                        "PATH=/usr/bin:/bin"};
  bench::IoThread io;
  double bridge_s = 0;
  double direct_s = 0;
  std::size_t listed = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto result = io.run(skills::run_skill_surface_bridge(std::nullopt, bridge));
    bridge_s += seconds_since(start);
    if (!result) return state.SkipWithError(result.error().message.c_str());
    listed = result->size();
    start = Clock::now();
    if (!spawn_read_wait(argv, env, nullptr)) state.SkipWithError("direct");
    direct_s += seconds_since(start);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bridge_s"] = bridge_s / n;
  state.counters["direct_s"] = direct_s / n;
  state.counters["skills"] = static_cast<double>(listed);
}

double median_of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void BM_EffectiveSkillsRouteBesideSpawn(benchmark::State& state) {
  ft::FakeTovrin platform;
  Json listing = Json::array();
  for (int i = 0; i < 20; ++i) {
    listing.push_back({{"name", "skill-" + std::to_string(i)}, {"description", "Benchmark skill"},
                       {"category", "c"}, {"source", "local"}, {"profile", "kivo"}, {"precedence", 1},
                       {"availability", "available"}});
  }
  ft::set_rules(platform.home(), Json::array({{{"id", "at-once"},
                                               {"surface", "interp"},
                                               {"match", {{"mode", "c"}}},
                                               {"do", {{"stdout", listing.dump()}, {"exit", 0}}}}}));
  auto store = ombrel::test::make_store_service(store::make_store_handle(store::default_app_store()),
                                                     platform.home().home.string() + "/store.json");
  test::TestServiceContext context{test::TestServiceContext::Time::real};
  auto service = std::make_shared<skills::SkillsService>(
      context, store, std::make_shared<const tovrin::Layout>(test::layout_of(platform.env())), 1.0);
  http::Router main, open, owner;
  http::RouteSets sets{main, open, owner};
  service->register_routes(sets);
  bench::IoThread io;
  auto relayed = [&] {
    http::Request request("GET", "/api/skills");
    owner.prepare(request);
    return io.run(owner.handle(request)).status == 200;
  };
  if (!relayed()) return state.SkipWithError("route");
  const Json call = ft::read_calls(platform.home(), "interp", "call").back();
  std::vector<std::string> argv;
  for (const auto& a : call["argv"]) argv.push_back(a);
  const std::vector<std::string> child_env = env_entries(call["env"]);

  constexpr int kEach = 30;
  std::vector<double> route_ms;
  std::vector<double> reference_ms;
  for (auto _ : state) {
    for (int i = 0; i < kEach; ++i) {
      auto start = Clock::now();
      if (!relayed()) state.SkipWithError("route");
      route_ms.push_back(seconds_since(start) * 1e3);
      start = Clock::now();
      std::string out;
      if (!spawn_read_wait(argv, child_env, &out) || !skills::read_skill_bridge_output(out)) {
        state.SkipWithError("reference");
      }
      reference_ms.push_back(seconds_since(start) * 1e3);
    }
  }
  state.counters["route_ms"] = median_of(route_ms);
  state.counters["reference_ms"] = median_of(reference_ms);
  state.counters["ratio"] = median_of(route_ms) / median_of(reference_ms);
}

}  // namespace

BENCHMARK(BM_CatalogRouteBesideWrapper)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_RunScriptBesideSpawn)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_SkillBridge500)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_EffectiveSkillsRouteBesideSpawn)->Unit(benchmark::kMillisecond)->Iterations(1);

BENCHMARK_MAIN();
