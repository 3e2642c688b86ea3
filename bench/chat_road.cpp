// The whole chat road of one message beside the saves it mandates, in the
// same run, on a store of about 10 MB.
//
//   BM_SaveStore/10      save_store of the store (snapshot, serialise,
//                        write with fsync): one of the three full saves.
//   BM_WholeRoad/10      POST body to the stream's last event: checks,
//                        admission with its save, the driver's launch
//                        state with its forced persist, an instant scripted
//                        turn, the completion with its save; items are
//                        messages.
//
// The target: messages/s of BM_WholeRoad at least 0.8 times 1 / (3 × the
// time of BM_SaveStore). The lock-wait and phase lines go to standard
// error: run with 2>/dev/null.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "chat/routes/messages_stream.hpp"
#include "chat/drive/run_driver.hpp"
#include "chat/service.hpp"
#include "core/crypto/crypto.hpp"
#include "records/auth/auth_session.hpp"
#include "records/work/chat.hpp"
#include "store/app_store.hpp"
#include "store/persist/save.hpp"
#include "store/service.hpp"
#include "store/store_writes.hpp"
#include "synthetic_store.hpp"
#include "voice/session/live_calls.hpp"
#include "common.hpp"
#include "support/layout.hpp"
#include "support/service_context.hpp"
#include "support/store_service.hpp"

namespace {

namespace asio = boost::asio;
namespace chat = ombrel::chat;
namespace runs = ombrel::runs;
namespace store = ombrel::store;
namespace records = ombrel::records;

using ombrel::bench::temp_folder;

using Runtime = ombrel::bench::IoThread;

struct RoadFixture {
  std::string dir = temp_folder("ombrel-bench-road");
  store::StoreServicePtr service;
  explicit RoadFixture(std::size_t megabytes) {
    service = ombrel::test::make_store_service(store::make_store_handle(ombrel::bench::synthetic_store(megabytes)),
                                                    dir + "/store.json");
  }
  ~RoadFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_SaveStore(benchmark::State& state) {
  RoadFixture f(static_cast<std::size_t>(state.range(0)));
  Runtime rt;
  for (auto _ : state) {
    auto ok = rt.run([](store::StoreServicePtr service) -> asio::awaitable<bool> {
      auto view = co_await service->store()->read();
      co_return store::save_store(*service, *view).has_value();
    }(f.service));
    if (!ok) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveStore)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WholeRoad(benchmark::State& state) {
  RoadFixture f(static_cast<std::size_t>(state.range(0)));
  Runtime rt;
  f.service->start_persist_worker(rt.io.get_executor(), ombrel::core::real_clock());
  records::AuthSession actor;
  actor.sub = "bench";
  chat::RunDriverDeps driver;
  driver.reads = chat::provider_recovery_reads(ombrel::test::shared_layout_from_environment(), ombrel::core::process_diag_output());
  driver.launch = [](runs::ChatLaunchRequest request) -> asio::awaitable<runs::ChatLaunchResult> {
    runs::ChatLaunchOutcome outcome;
    outcome.content = "Done: " + request.content.substr(0, 16);
    co_return outcome;
  };
  chat::ChatSendDeps deps;
  deps.chat = std::make_shared<chat::ChatService>(ombrel::test::service_context_on(ombrel::core::real_clock()), f.service, std::make_shared<ombrel::voice::Calls>(),
                                                  ombrel::test::chat_config_from_environment(), chat::ChatLaunchDeps{});
  deps.driver = chat::make_run_driver(driver);
  deps.native_session_exists = [](const std::string&, const std::string&) { return true; };
  std::int64_t n = 0;
  for (auto _ : state) {
    chat::SendMessagePayload payload;
    payload.session_id = "target";
    payload.agent_id = "kivo";
    payload.content = "hello " + std::to_string(n++);
    auto events = rt.run([](const records::AuthSession* actor, chat::SendMessagePayload payload,
                            chat::ChatSendDeps deps) -> asio::awaitable<std::size_t> {
      auto reply = co_await chat::handle_messages_stream(actor, std::nullopt, std::move(payload), deps);
      auto* body = reply.stream_body();
      if (body == nullptr) co_return 0;
      std::size_t count = 0;
      bool done = false;
      while (auto piece = co_await body->next()) {
        ++count;
        done = piece->find("event: done") != std::string::npos;
      }
      co_return done ? count : 0;
    }(&actor, std::move(payload), deps));
    if (events == 0) state.SkipWithError("the stream did not end with done");
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WholeRoad)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
