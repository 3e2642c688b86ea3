// The chat send and run events, each beside its reference in the same run.
//
//   BM_SaveStore/MB        save_store of the store (snapshot, serialise,
//                          write with fsync): the reference of the send.
//   BM_SendFirstEvent/MB   POST body to first SSE frame: checks, preflight,
//                          admission with its save, the driver's first event.
//   BM_AdmissionLockHold/MB  what admission does under the write lock on
//                          that store: the run's first events and the copy
//                          of the store for the save.
//   BM_AppendLoop          open, append one event line, close: the disk
//                          reference of the event path.
//   BM_EmitRunEvent        emit_run_event of one run's producer, 100 events
//                          back to back (store, log, stream drained by a
//                          reader).
//   BM_EmitRunEvent20      the same from 20 runs at once, each with its
//                          draining reader; items are events.
//   BM_StoreEventHold/N    the store-side append under the write lock with
//                          N events already stored (1,000 and 100,000).
//
// The lock-wait diagnostics go to standard error: run with 2>/dev/null.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/routes/messages_stream.hpp"
#include "chat/send/send_admission.hpp"
#include "chat/service.hpp"
#include "core/crypto/crypto.hpp"
#include "records/work/chat.hpp"
#include "runs/events/run_events.hpp"
#include "runs/events/run_stream.hpp"
#include "store/app_store.hpp"
#include "store/logs/run_events.hpp"
#include "store/persist/save.hpp"
#include "store/service.hpp"
#include "store/store_writes.hpp"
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
namespace json = ombrel::json;
using ombrel::core::DateTime;

DateTime at(std::int64_t s) {
  DateTime t;
  t.seconds = std::chrono::sys_seconds(std::chrono::seconds(s));
  return t;
}

using ombrel::bench::temp_folder;

// Sessions of 50 messages until the saved file is about `megabytes` MB; the
// send goes to session "target".
store::AppStore synthetic_store(std::size_t megabytes) {
  store::AppStore s;
  const std::string prose = "Read the logs, find the slow query and rewrite it with an index on the join key. ";
  std::size_t approx = 0;
  std::int64_t n = 0;
  while (approx < megabytes * 1'000'000) {
    records::Session session;
    session.id = approx == 0 ? std::string("target") : ombrel::core::uuid_v4();
    session.name = "Session " + std::to_string(n);
    session.agent_id = "kivo";
    session.created_at = at(1'700'000'000 + n);
    session.updated_at = session.created_at;
    auto& list = s.messages[session.id];
    for (int m = 0; m < 50; ++m, ++n) {
      records::Message msg;
      msg.id = ombrel::core::uuid_v4();
      msg.session_id = session.id;
      msg.role = m % 2 == 0 ? records::MessageRole::user : records::MessageRole::assistant;
      for (int k = 0; k < 8; ++k) msg.content += prose;
      msg.created_at = at(1'700'000'000 + n);
      approx += msg.content.size() + 200;
      list.push_back(std::move(msg));
    }
    session.message_count = 50;
    s.sessions[session.id] = std::move(session);
  }
  return s;
}

using Runtime = ombrel::bench::IoThread;

struct SendFixture {
  std::string dir = temp_folder("ombrel-bench-send");
  store::StoreServicePtr service;
  std::shared_ptr<chat::ChatService> chat;
  explicit SendFixture(std::size_t megabytes) {
    service = ombrel::test::make_store_service(store::make_store_handle(synthetic_store(megabytes)),
                                                    dir + "/store.json");
    chat = std::make_shared<chat::ChatService>(ombrel::test::service_context_on(ombrel::core::real_clock()), service, std::make_shared<ombrel::voice::Calls>(),
                                                ombrel::test::chat_config_from_environment(), chat::ChatLaunchDeps{});
  }
  ~SendFixture() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_SaveStore(benchmark::State& state) {
  SendFixture f(static_cast<std::size_t>(state.range(0)));
  Runtime rt;
  for (auto _ : state) {
    auto ok = rt.run([](store::StoreServicePtr service) -> asio::awaitable<bool> {
      auto view = co_await service->store()->read();
      co_return store::save_store(*service, *view).has_value();
    }(f.service));
    if (!ok) state.SkipWithError("save failed");
  }
}
BENCHMARK(BM_SaveStore)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SendFirstEvent(benchmark::State& state) {
  SendFixture f(static_cast<std::size_t>(state.range(0)));
  Runtime rt;
  records::AuthSession actor;
  actor.sub = "bench";
  chat::ChatSendDeps deps;
  deps.chat = f.chat;
  deps.driver = [](chat::RunDriverStart start) -> asio::awaitable<void> {
    runs::RunEventSink sink{start.admitted.run.run_id, start.stream, start.chat, &start.chat->clock()};
    co_await runs::emit_run_event(sink, "status", json::Value{{"status", "running"}});
  };
  std::int64_t n = 0;
  for (auto _ : state) {
    chat::SendMessagePayload payload;
    payload.session_id = "target";
    payload.agent_id = "kivo";
    payload.content = "hello " + std::to_string(n++);
    auto frame = rt.run([](const records::AuthSession* actor, chat::SendMessagePayload payload,
                           chat::ChatSendDeps deps) -> asio::awaitable<std::string> {
      auto reply = co_await chat::handle_messages_stream(actor, std::nullopt, std::move(payload), deps);
      auto* body = reply.stream_body();
      if (body == nullptr) co_return std::string();
      auto first = co_await body->next();
      co_return first.value_or(std::string());
    }(&actor, std::move(payload), deps));
    if (frame.empty()) state.SkipWithError("no event");
  }
}
BENCHMARK(BM_SendFirstEvent)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AdmissionLockHold(benchmark::State& state) {
  SendFixture f(static_cast<std::size_t>(state.range(0)));
  Runtime rt;
  for (auto _ : state) {
    rt.run([](store::StoreServicePtr service, runs::RunEventBroadcast* live) -> asio::awaitable<void> {
      auto s = co_await service->store()->write(store::StoreWriteKey{});
      auto run = chat::queue_chat_run(*s, *live, "target", "m", "kivo", std::nullopt, at(1'800'000'000));
      runs::store_run_event(*s, *live, run.run_id, "user_message", json::Value{{"role", "user"}}, at(1'800'000'000));
      auto snap = store::snapshot_store(*s, service->file(), service->run_events(), service->attachment_files());
      benchmark::DoNotOptimize(snap);
    }(f.service, &f.chat->run_events()));
  }
}
BENCHMARK(BM_AdmissionLockHold)->Arg(1)->Arg(10)->Arg(50)->Unit(benchmark::kMillisecond)->UseRealTime();

json::Value event_payload(std::int64_t i) {
  return json::Value{{"kind", "tool"}, {"message", "read 120 lines of src/main.cpp"}, {"i", i}};
}

void BM_AppendLoop(benchmark::State& state) {
  const std::string dir = temp_folder("ombrel-bench-append");
  const std::string path = dir + "/run.jsonl";
  records::ChatRunEvent e{0, "run", "detail", at(1'800'000'000), event_payload(0)};
  std::int64_t i = 0;
  for (auto _ : state) {
    e.event_id = static_cast<std::uint64_t>(++i);
    e.payload = event_payload(i);
    const std::string line = *store::encode_run_event_line(e) + "\n";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, line.data(), line.size()) < 0) state.SkipWithError("append failed");
    ::close(fd);
  }
  state.SetItemsProcessed(state.iterations());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_AppendLoop)->UseRealTime();

asio::awaitable<void> drain(std::shared_ptr<runs::RunStream> stream) {
  while (co_await stream->receive()) {
  }
}

enum class Readers { own_thread, one_thread, none };

void emit_from_runs(benchmark::State& state, int runs, Readers mode = Readers::own_thread) {
  SendFixture f(0);
  Runtime rt;
  std::vector<std::unique_ptr<Runtime>> readers;
  std::vector<runs::RunEventSink> sinks;
  for (int r = 0; r < runs; ++r) {
    runs::RunStreamTx tx;
    if (mode != Readers::none) {
      auto pair = runs::make_run_stream(runs::kRunStreamCapacity, ombrel::core::real_clock(), ombrel::core::process_diag_output());
      tx = pair.sender;
      if (readers.empty() || mode == Readers::own_thread) readers.push_back(std::make_unique<Runtime>());
      asio::co_spawn(readers.back()->io, drain(pair.receiver), asio::detached);
    }
    sinks.push_back(runs::RunEventSink{"run-" + std::to_string(r), tx, f.chat, &f.chat->clock()});
  }
  constexpr int kBatch = 100;
  for (auto _ : state) {
    // Each run's producer emits a batch back to back, all runs at once.
    std::vector<std::future<void>> pending;
    for (auto& sink : sinks) {
      pending.push_back(asio::co_spawn(
          rt.io,
          [](runs::RunEventSink sink) -> asio::awaitable<void> {
            for (int i = 0; i < kBatch; ++i) co_await runs::emit_run_event(sink, "detail", event_payload(i));
          }(sink),
          asio::use_future));
    }
    for (auto& p : pending) p.get();
  }
  state.SetItemsProcessed(state.iterations() * runs * kBatch);
  sinks.clear();
}

void BM_EmitRunEvent(benchmark::State& state) { emit_from_runs(state, 1); }
BENCHMARK(BM_EmitRunEvent)->UseRealTime();

void BM_EmitRunEvent20(benchmark::State& state) { emit_from_runs(state, 20); }
BENCHMARK(BM_EmitRunEvent20)->UseRealTime();

// The 20 readers as the server holds them: coroutines of one worker
// thread, not a thread each.
void BM_EmitRunEvent20OneReaderThread(benchmark::State& state) { emit_from_runs(state, 20, Readers::one_thread); }
BENCHMARK(BM_EmitRunEvent20OneReaderThread)->UseRealTime();

// Without a stream: the store and the log alone.
void BM_EmitRunEventUnstreamed(benchmark::State& state) { emit_from_runs(state, 1, Readers::none); }
BENCHMARK(BM_EmitRunEventUnstreamed)->UseRealTime();
void BM_EmitRunEvent20Unstreamed(benchmark::State& state) { emit_from_runs(state, 20, Readers::none); }
BENCHMARK(BM_EmitRunEvent20Unstreamed)->UseRealTime();

void BM_StoreEventHold(benchmark::State& state) {
  store::AppStore s;
  runs::RunEventBroadcast live(runs::kRunEventBroadcastCapacity);
  const auto stored = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < stored; ++i) {
    runs::store_run_event(s, live, "run-" + std::to_string(i / runs::kStoredRunEventsPerRun), "detail",
                          event_payload(0), at(1'800'000'000));
  }
  const json::Value payload = runs::normalize_run_event_payload(event_payload(1));
  for (auto _ : state) {
    auto e = runs::store_bounded_run_event(s, live, "run-0", "detail", payload, at(1'800'000'001));
    benchmark::DoNotOptimize(e);
  }
}
BENCHMARK(BM_StoreEventHold)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
