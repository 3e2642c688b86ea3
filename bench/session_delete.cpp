// A native session's deletion against the agent-platform stand-in.
//
//   BM_DeleteNativeSession: delete_chat_session for a session with a row in
//   the profile's state.db: the existence check, the deletion script under
//   the platform's interpreter (scripted to answer "deleted" without touching
//   the row, so every round finds it again) and the store clean-up and save
//   (an in-memory save here).
//   BM_BareScript: the same interpreter, script and arguments spawned and
//   waited for directly.
// A child process dominates both; the ratio is what the route adds to it.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "core/process/spawn.hpp"
#include "sessions/service.hpp"
#include "sessions/maintenance/session_deletion.hpp"
#include "store/paths.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/store_committer.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
namespace sessions = ombrel::sessions;
using Json = nlohmann::json;

struct DeleteHome {
  ft::FakeTovrin fake{Json{{"root", {{"state_db", {{"preset", "full"}, {"sessions", Json::array({{{"id", "s1"}}})}}}}}}};
  // Where the service's deletion tasks run.
  ombrel::test::ContextThread background;
  sessions::SessionsContext ctx;

  DeleteHome() {
    for (const auto& [k, v] : fake.home().env) ::setenv(k.c_str(), v.c_str(), 1);
    ft::set_rules(fake.home(), Json::array({{{"id", "r"},
                                             {"surface", "module"},
                                             {"match", {{"module", "tovrin_state"}, {"function", "delete_session"}}},
                                             {"do", {{"return", true}}}}}));
    ctx.store = ombrel::store::make_store_handle(ombrel::store::default_app_store());
    ctx.committer = ombrel::test::handle_committer(ctx.store);
    ombrel::test::use_sessions_service(
        ctx, std::make_shared<sessions::SessionsService>(ctx.store, ctx.committer,
                                                         ombrel::test::sessions_config_from_environment(),
                                                         ombrel::test::service_context_on(ombrel::core::real_clock())));
    ctx.service->start(background.executor());
  }
};

DeleteHome& home() {
  static auto* h = new DeleteHome();
  return *h;
}

void BM_DeleteNativeSession(benchmark::State& state) {
  auto& h = home();
  for (auto _ : state) {
    auto done = ombrel::test::run_sync(sessions::delete_chat_session(h.ctx, "native:default:s1"));
    if (!done) state.SkipWithError(done.error().message.c_str());
  }
}
BENCHMARK(BM_DeleteNativeSession)->Iterations(1)->Repetitions(20)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareScript(benchmark::State& state) {
  auto& h = home();
  const auto& fake = h.fake.home();
  ombrel::core::process::Command cmd((fake.install / "venv/bin/python").string());
  cmd.arg("-c")
      .arg(std::string(sessions::kNativeSessionDeleteScript))
      .arg((fake.tovrin_home / "state.db").string())
      .arg("s1")
      .arg((fake.tovrin_home / "sessions").string());
  cmd.env("PYTHONPATH", fake.install.string());
  cmd.stdout_mode = ombrel::core::process::OutputMode::kNull;
  cmd.stderr_mode = ombrel::core::process::OutputMode::kNull;
  for (auto _ : state) {
    auto child = ombrel::core::process::spawn(cmd);
    if (!child) {
      state.SkipWithError(child.error().message.c_str());
      break;
    }
    if (!child->wait_blocking().success()) state.SkipWithError("script failed");
  }
}
BENCHMARK(BM_BareScript)->Iterations(1)->Repetitions(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
