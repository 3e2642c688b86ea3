// A store-reading route's latency while plain chat sends arrive at 20 per
// second, with the agent's state.db free and then held locked by the
// platform's writer (each send's native-session probe then waits the 5 s
// busy timeout). The probe runs before the store lock is taken, so the
// reads should not notice: p99 locked within 1.2× of p99 free.
//
// One server on loopback: POST /api/messages with an instant scripted
// launcher, GET /api/chat-runs as the reader. Each send runs on its own
// connection; one reader loops on its own connection for the window.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/routes/message_route.hpp"
#include "chat/routes/run_routes.hpp"
#include "core/runtime/blocking.hpp"
#include "core/runtime/runtime.hpp"
#include "http/server/server.hpp"
#include "records/auth/auth_session.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "support/async.hpp"
#include "support/chat_service.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/store_service.hpp"

namespace {

namespace asio = boost::asio;
using namespace ombrel;
using Json = nlohmann::json;

constexpr auto kWindow = std::chrono::seconds(6);
constexpr auto kSendInterval = std::chrono::milliseconds(50);  // 20 sends/s

void run_load(benchmark::State& state, bool locked) {
  test::TempDir dir;
  test::ScopedEnv env;
  env.set("HOME", (dir.path() / "home").string()).set("OMBREL_DATA_DIR", (dir.path() / "data").string());
  const auto home = test::fake_tovrin::build_home(
      dir.path() / "home",
      Json{{"root", {{"state_db", {{"preset", "full"}, {"sessions", Json::array({{{"id", "db-session"}}})}}}}}});

  store::AppStore initial;
  records::Session session;
  session.id = "s1";
  session.name = "Bench";
  session.agent_id = "kivo";
  session.source = "ombrel";
  session.tovrin_session_id = "db-session";
  initial.sessions["s1"] = session;
  auto service = ombrel::test::make_store_service(store::make_store_handle(std::move(initial)),
                                                       (dir.path() / "data" / "store.json").string());

  chat::FullChatTurnDeps deps;
  deps.service = service;
  deps.config = test::chat_config_from_environment();
  deps.clock = &ombrel::core::real_clock();
  deps.pool = &ombrel::core::default_blocking_pool();
  deps.diag = &ombrel::core::process_diag_output();
  // The answer names the native session again, so a binding cleared by a
  // probe that timed out is restored and the next sends probe it as well.
  deps.launcher = [](runs::ChatLaunchRequest) -> asio::awaitable<runs::ChatLaunchResult> {
    runs::ChatLaunchOutcome outcome;
    outcome.content = "ok";
    outcome.session_id = "db-session";
    co_return outcome;
  };
  http::Router router;
  chat::register_send_message_route(router, deps);
  auto chat_service = test::make_chat_service(service);
  chat::register_chat_run_routes(router, chat::ChatRunsContext{chat_service, &chat_service->clock()});
  router.route_layer([](http::Request& request, http::Next next) -> asio::awaitable<http::Reply> {
    records::AuthSession operator_session;
    operator_session.sub = "operator";
    request.insert_extension(std::move(operator_session));
    co_return co_await next(request);
  });
  core::Runtime runtime{4};
  http::Server server(runtime, ombrel::core::real_clock(), std::move(router));
  if (!server.listen("127.0.0.1", 0)) {
    state.SkipWithError("cannot listen");
    return;
  }
  server.start();
  runtime.start();

  std::optional<test::fake_tovrin::DbLock> lock;
  if (locked) lock.emplace(test::fake_tovrin::lock_db(home.tovrin_home / "state.db", std::chrono::seconds(30)));

  const std::string send_body =
      Json{{"session_id", "s1"}, {"content", "hello"}, {"agent_id", "kivo"}}.dump();
  std::vector<double> latencies_ms;
  std::atomic<int> sends_ok{0};
  for (auto _ : state) {
    const auto end = std::chrono::steady_clock::now() + kWindow;
    std::vector<std::thread> senders;
    std::thread pacer([&] {
      auto next = std::chrono::steady_clock::now();
      while (next < end) {
        senders.emplace_back([&, port = server.port()] {
          test::HttpClient c("127.0.0.1", port, std::chrono::seconds(30));
          if (c.post("/api/messages", send_body, {{"content-type", "application/json"}}).status == 200) ++sends_ok;
        });
        next += kSendInterval;
        std::this_thread::sleep_until(next);
      }
    });
    test::HttpClient reader("127.0.0.1", server.port());
    while (std::chrono::steady_clock::now() < end) {
      const auto began = std::chrono::steady_clock::now();
      const auto r = reader.get("/api/chat-runs?session_id=s1");
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
      if (r.status != 200) state.SkipWithError("read failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    pacer.join();
    for (auto& t : senders) t.join();
  }
  if (lock) lock->stop();

  std::sort(latencies_ms.begin(), latencies_ms.end());
  const auto at = [&](double q) {
    return latencies_ms.empty() ? 0.0 : latencies_ms[std::min(latencies_ms.size() - 1, static_cast<std::size_t>(q * latencies_ms.size()))];
  };
  state.counters["reads"] = static_cast<double>(latencies_ms.size());
  state.counters["p50_ms"] = at(0.50);
  state.counters["p99_ms"] = at(0.99);
  state.counters["sends_ok"] = sends_ok.load();

  server.shutdown();
  server.wait();
  runtime.stop();
  runtime.join();
}

void BM_StoreReadsUnderSends_Free(benchmark::State& state) { run_load(state, false); }
void BM_StoreReadsUnderSends_LockedStateDb(benchmark::State& state) { run_load(state, true); }

BENCHMARK(BM_StoreReadsUnderSends_Free)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StoreReadsUnderSends_LockedStateDb)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
