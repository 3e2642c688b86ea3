#pragma once

// A call on the hand-off road: the voice tool tests' chat service (its
// store saves into a temporary folder, so the file seam can fail a save; its
// send path runs a recording driver), a chat "s1" of agent "work" bound to
// the call, a quick worker that answers from a script and logs what it was
// asked, and waits short enough for tests.

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "calls/voice_handoff.hpp"
#include "json/writer.hpp"
#include "support/wait.hpp"
#include "voice_tools_fixture.hpp"
#include "store/store_writes.hpp"

namespace ombrel::test {

struct HandoffQuickScript {
  std::mutex mutex;
  std::vector<nlohmann::json> requests;
  std::deque<nlohmann::json> replies;

  std::vector<std::string> ops() {
    std::lock_guard guard(mutex);
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.value("op", ""));
    return out;
  }
};

class VoiceHandoffFixture : public VoiceToolsFixture {
 public:
  VoiceHandoffFixture() {
    add_chat("s1", "work");
    // A run stays live until the test lets it end.
    room.send.driver = [this](chat::RunDriverStart start) -> boost::asio::awaitable<void> {
      {
        std::lock_guard guard(driven_mutex);
        driven.push_back(start.request);
      }
      const std::string run_id = start.admitted.run.run_id;
      {
        auto app = co_await start.chat->store()->store()->write(store::StoreWriteKey{});
        app->chat_runs[run_id].status = records::ChatRunStatus::running;
      }
      start.chat->live_runs().touch(run_id, *clock);
      runs::RunEventSink sink{run_id, start.stream, start.chat, &start.chat->clock()};
      co_await runs::emit_run_event(sink, "status", json::Value{{"status", "running"}});
      while (!release_runs) {
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await pause.async_wait(boost::asio::use_awaitable);
      }
      ++finished_runs;
    };
    handoff = room;
    handoff.sessions.committer = chat->store()->committer();
    handoff.committer = handoff.sessions.committer;
    handoff.live_voice_feature = true;
    // The polls and waits below are real milliseconds.
    handoff.clock = &core::real_clock();
    handoff.poll_interval = std::chrono::milliseconds(5);
    handoff.run_slot_wait = std::chrono::milliseconds(200);
    auto script = quick;
    handoff.quick_worker.ask = [script](std::string, nlohmann::json request, std::chrono::steady_clock::duration)
        -> boost::asio::awaitable<std::optional<std::string>> {
      std::lock_guard guard(script->mutex);
      script->requests.push_back(std::move(request));
      if (script->replies.empty()) co_return std::nullopt;
      auto reply = std::move(script->replies.front());
      script->replies.pop_front();
      co_return json::dump(reply);
    };
    handoff.quick_worker.sees_images = [](std::string, std::string, std::string) -> boost::asio::awaitable<bool> {
      co_return true;
    };
    call = open_call(voice::VoiceScope{voice::VoiceScope::Kind::chat, "s1", "work"});
  }

  ~VoiceHandoffFixture() { release_runs = true; }

  // The call's events so far, oldest first.
  std::vector<nlohmann::json> events() {
    return on_runtime([](std::shared_ptr<voice::VoiceSession> c) -> boost::asio::awaitable<std::vector<nlohmann::json>> {
      auto guard = co_await c->state_lock.lock();
      std::vector<nlohmann::json> out;
      for (const auto& e : c->state.events) out.push_back(e->at("event"));
      co_return out;
    }(call));
  }

  std::vector<nlohmann::json> events_of(const std::string& type) {
    std::vector<nlohmann::json> out;
    for (auto& e : events()) {
      if (e.value("type", "") == type) out.push_back(std::move(e));
    }
    return out;
  }

  // Waits until an event of `type` has arrived `count` times.
  void wait_events(const std::string& type, std::size_t count = 1) {
    wait_or_throw([&] { return events_of(type).size() >= count; }, "a " + type + " event");
  }

  // Runs one hand-off to its end.
  void execute(std::string id, std::string text) {
    on_runtime(calls::execute_voice_handoff(handoff, std::move(id), std::move(text), call));
  }

  std::vector<records::Message> messages() {
    return with_app([](store::AppStore& app) {
      auto found = app.messages.find("s1");
      return found == app.messages.end() ? std::vector<records::Message>{} : found->second.items();
    });
  }

  // The id of the only run of "s1" once there is one.
  std::string only_run() {
    std::string id;
    wait_or_throw(
        [&] {
          return with_app([&](store::AppStore& app) {
            for (const auto& [run_id, run] : app.chat_runs) {
              if (run.ombrel_session_id == "s1") id = run_id;
            }
            return !id.empty();
          });
        },
        "a run of the chat");
    return id;
  }

  // Changes the store under its write lock on the runtime, as a task would.
  void change_store(std::function<void(store::AppStore&)> change) {
    on_runtime([](store::StoreHandle store, std::function<void(store::AppStore&)> fn) -> boost::asio::awaitable<void> {
      auto app = co_await store->write(store::StoreWriteKey{});
      fn(*app);
    }(ctx.store, std::move(change)));
  }

  // Ends the run as the chat's finish path would, with `answer` as its
  // final message.
  void complete_run(const std::string& run_id, std::string answer) {
    change_store([run_id, answer](store::AppStore& app) {
      app.messages["s1"].push_back(make_message("final-" + run_id, "s1", records::MessageRole::assistant, answer, 300));
      app.chat_runs[run_id].final_message_id = "final-" + run_id;
      app.chat_runs[run_id].status = records::ChatRunStatus::completed;
    });
  }

  std::atomic<bool> release_runs{false};
  calls::CallsRoom handoff;
  std::shared_ptr<HandoffQuickScript> quick = std::make_shared<HandoffQuickScript>();
  std::shared_ptr<voice::VoiceSession> call;
};

}  // namespace ombrel::test
