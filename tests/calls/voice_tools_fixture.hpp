#pragma once

// The voice tool tests' world: the voice calls' store of chats and agents,
// a chat service over the same store (saving into a temporary folder) whose
// send path runs a driver that records what it was handed, a runtime thread
// for the sends and their drivers, and calls to act in.

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "calls/chat/voice_run_start.hpp"
#include "chat/service.hpp"
#include "runs/events/run_stream.hpp"
#include "store/service.hpp"
#include "support/chat_service.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "voice_calls_fixture.hpp"
#include "support/service_context.hpp"
#include "store/store_writes.hpp"
#include "support/store_service.hpp"

namespace ombrel::test {

class VoiceToolsFixture : public VoiceCallsFixture {
 public:
  VoiceToolsFixture() {
    env.set("OMBREL_DATA_DIR", (data_root.path() / "data").string());
    // The live-voice switch on, so that a send can enter its call.
    chat = std::make_shared<chat::ChatService>(
        ombrel::test::service_context_on(ombrel::core::real_clock()), ombrel::test::make_store_service(ctx.store, (data_root.path() / "store.json").string()),
        std::make_shared<voice::Calls>(true), chat_config_from_environment(), chat::ChatLaunchDeps{},
        chat::LaunchRetryDeps{});
    room.sessions = ctx;
    room.diag = &ombrel::core::process_diag_output();
    room.send.chat = chat;
    room.send.clock = clock.get();
    room.send.driver = [this](chat::RunDriverStart start) -> boost::asio::awaitable<void> {
      {
        std::lock_guard guard(driven_mutex);
        driven.push_back(start.request);
      }
      runs::RunEventSink sink{start.admitted.run.run_id, start.stream, start.chat, &start.chat->clock()};
      // More events than the stream holds: only a reader lets the run end.
      for (std::size_t i = 0; i < driver_events; ++i) {
        co_await runs::emit_run_event(sink, "status", json::Value{{"status", "running"}});
      }
      ++finished_runs;
    };
    owner.sub = "operator";
    owner.provider = "password";
    owner.expires_at = core::DateTime::from_time_point(std::chrono::system_clock::now() + std::chrono::hours(24));
  }

  // Reads or changes the store under its write lock, from the test's thread,
  // while runs may still be writing to it: what app() below hands out is
  // only safe to read once they are done.
  template <class F>
  auto with_app(F&& fn) {
    std::optional<store::StoreCell::WriteRef> held;
    wait_or_throw(
        [&] {
          held = ctx.store->try_write(store::StoreWriteKey{});
          return held.has_value();
        },
        "the store to be free");
    return fn(**held);
  }

  // The store once no task holds it: runs and the listing's background work
  // touch it after an operation has answered.
  store::AppStore& app() {
    return *with_app([](store::AppStore& app) { return &app; });
  }

  template <class T>
  T on_runtime(boost::asio::awaitable<T> task) {
    return get(runtime.spawn(std::move(task)));
  }

  std::shared_ptr<voice::VoiceSession> open_call(voice::VoiceScope scope = {}, std::string session = "s1",
                                                 std::string agent = "work") {
    voice::VoiceSession::Init init;
    init.id = "call-1";
    init.binding = {session, agent, "Ada", "Chat " + session, scope.is_chat() ? "chat" : "global"};
    init.owner = owner;
    init.scope = std::move(scope);
    init.expires_at = std::chrono::steady_clock::now() + std::chrono::hours(1);
    init.store = ctx.store;
    return std::make_shared<voice::VoiceSession>(std::move(init), core::real_clock());
  }

  // A run of `session` with the given status, updated at `updated`; live
  // when running.
  records::ChatRun& add_run(const std::string& id, const std::string& session, records::ChatRunStatus status,
                            std::int64_t updated) {
    records::ChatRun run;
    run.run_id = id;
    run.ombrel_session_id = session;
    run.user_message_id = "u-" + id;
    run.agent_id = "work";
    run.status = status;
    run.updated_at = at_seconds(updated);
    if (status == records::ChatRunStatus::running) chat->live_runs().touch(id, *clock);
    return app().chat_runs[id] = run;
  }

  std::vector<chat::SendMessagePayload> driven_requests() {
    std::lock_guard guard(driven_mutex);
    return driven;
  }

  TempDir data_root;
  std::shared_ptr<chat::ChatService> chat;
  calls::CallsRoom room;
  records::AuthSession owner;
  std::size_t driver_events = 3;
  std::atomic<int> finished_runs{0};
  std::mutex driven_mutex;
  std::vector<chat::SendMessagePayload> driven;
  // Last, so that it stops before what its tasks use goes away.
  ContextThread runtime;
};

}  // namespace ombrel::test
