// The skills hub's browse route beside the same required work done plainly,
// timed alternately in one run, on the stand-in's interpreter and hub module
// (3 sources, 250 results):
//
//   BM_BrowseVsPlainSpawn  POST /api/skills/hub/browse-structured through the
//                          router and the reply boundary, against the same
//                          interpreter started with posix_spawn with the same
//                          script, arguments and environment, its output read
//                          to the end, the wait, and json::parse of the output
//                          (target: at most 1.3x, medians of 20 requests each)
//
// Run: build/bench/bench_skills_hub

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "embedded/scripts.hpp"
#include "http/redaction/redaction_boundary.hpp"
#include "http/routing/route_sets.hpp"
#include "json/codec.hpp"
#include "skills/service.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/scoped_env.hpp"
#include "support/service_context.hpp"
#include "tovrin/layout.hpp"

extern char** environ;

namespace {

using namespace ombrel;
namespace ft = test::fake_tovrin;
using Json = nlohmann::json;
using bench::PairTimes;
using bench::time_ms;

// The interpreter run as the route runs it; the pages's total, or -1.
long plain_browse(const std::string& home) {
  const std::string python = tovrin::skills_hub_interpreter_in(home);
  const std::string script(embedded::skills_hub_browse_script());
  std::vector<std::string> args = {python, "-c", script, "1", "20", "all"};
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("HOME=") && !entry.starts_with("TOVRIN_HOME=")) env_text.emplace_back(entry);
  }
  env_text.push_back("HOME=" + home);
  env_text.push_back("TOVRIN_HOME=" + tovrin::platform_root_in(home));
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, python.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buffer[65536];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (spawned != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  auto value = json::parse(text);
  if (!value || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return (*value)["total"].get<long>();
}

void BM_BrowseVsPlainSpawn(benchmark::State& state) {
  ft::FakeTovrin platform;
  ft::set_rules(platform.home(),
                Json::array({{{"id", "hub"},
                              {"surface", "module"},
                              {"match", {{"module", "tools.skills_hub"}, {"function", "create_source_router"}}},
                              {"do", {{"variant", "bench"}}}}}));
  test::ScopedEnv env;
  for (const auto& [name, value] : platform.env()) env.set(name, value);
  test::TestServiceContext context(test::TestServiceContext::Time::real);
  auto service = std::make_shared<skills::SkillsService>(
      context, nullptr, std::make_shared<const tovrin::Layout>(test::layout_of(platform.env())), 1.0);
  http::Router main, open, owner;
  http::RouteSets sets{main, open, owner};
  service->register_routes(sets);
  main.layer(http::redaction_boundary_middleware());
  const std::string home = platform.home().home.string();

  PairTimes times;
  for (auto _ : state) {
    times.subject_ms.push_back(time_ms([&] {
      http::Request request("POST", "/api/skills/hub/browse-structured");
      request.headers.set("content-type", "application/json");
      request.body = "{}";
      auto reply = test::run_sync(main.handle(request));
      if (reply.status != 200 || Json::parse(reply.buffered_body())["total"] != 250) {
        state.SkipWithError(("the route failed: " + std::string(reply.buffered_body().substr(0, 300))).c_str());
      }
    }));
    times.reference_ms.push_back(time_ms([&] {
      if (plain_browse(home) != 250) state.SkipWithError("the plain run failed");
    }));
  }
  times.report(state);
}
BENCHMARK(BM_BrowseVsPlainSpawn)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
