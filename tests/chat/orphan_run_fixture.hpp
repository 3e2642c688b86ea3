#pragma once

// Runs left without a driver, for the sweep, outcome and worker tests: a
// store service over a temp data folder, a manual clock, and a chat session
// "s" holding one earlier exchange and the run's user message, and a chat
// service of its own over that store.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/time/clock.hpp"
#include "records/platform/agents.hpp"
#include "records/work/chat.hpp"
#include "records/work/runs.hpp"
#include "runs/events/run_events.hpp"
#include "store/app_store.hpp"
#include "store/store_fixture.hpp"
#include "support/async.hpp"
#include "support/chat_service.hpp"
#include "store/store_writes.hpp"

namespace ombrel::test {

inline constexpr std::int64_t kClockStart = 1'700'000'000;

inline records::Message chat_message(std::string id, records::MessageRole role, std::string content,
                                     std::int64_t at_seconds) {
  records::Message m;
  m.id = std::move(id);
  m.session_id = "s";
  m.role = role;
  m.content = std::move(content);
  m.created_at = at(at_seconds);
  return m;
}

struct OrphanRuns {
  StoreEnv env;
  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(kClockStart))};
  std::shared_ptr<chat::ChatService> chat = make_chat_service(env.service);

  OrphanRuns() {
    auto store = run_sync(env.service->store()->write(store::StoreWriteKey{}));
    records::Session session;
    session.id = "s";
    session.name = "Chat";
    session.agent_id = "work";
    session.created_at = at(kClockStart - 3600);
    session.updated_at = at(kClockStart - 3600);
    store->sessions["s"] = session;
    store->messages["s"] = {
        chat_message("m0", records::MessageRole::user, "earlier question", kClockStart - 3600),
        chat_message("a0", records::MessageRole::assistant, "earlier answer", kClockStart - 3590),
        chat_message("m1", records::MessageRole::user, "current question", kClockStart - 1000),
    };
    records::AgentStatus agent;
    agent.id = "work";
    agent.name = "Worker";
    store->agents["work"] = agent;
  }

  // A run of session "s" for user message "m1", last updated `idle` ago.
  records::ChatRun run(std::string id, records::ChatRunStatus status, std::string phase,
                       std::chrono::milliseconds idle = std::chrono::seconds(400)) {
    records::ChatRun r;
    r.run_id = std::move(id);
    r.ombrel_session_id = "s";
    r.user_message_id = "m1";
    r.agent_id = "work";
    r.profile = "work";
    r.status = status;
    r.phase = std::move(phase);
    r.started_at = at(kClockStart - 1000);
    r.updated_at = core::DateTime::from_time_point(
        std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()) - idle);
    return r;
  }

  // The run moved to a session of its own ("s-<run id>", a copy of "s"), so
  // several runs of one test do not answer each other's user message.
  records::ChatRun in_own_session(records::ChatRun r) {
    const std::string id = "s-" + r.run_id;
    auto store = run_sync(env.service->store()->write(store::StoreWriteKey{}));
    records::Session session = store->sessions.at("s");
    session.id = id;
    store->sessions[id] = session;
    auto messages = store->messages.at("s").items();
    for (auto& m : messages) m.session_id = id;
    store->messages[id] = messages;
    r.ombrel_session_id = id;
    return r;
  }

  void put(const records::ChatRun& r) {
    auto store = run_sync(env.service->store()->write(store::StoreWriteKey{}));
    store->chat_runs[r.run_id] = r;
  }

  records::ChatRun stored(const std::string& id) {
    auto store = run_sync(env.service->store()->read());
    return store->chat_runs.at(id);
  }

  std::vector<std::string> event_types(const std::string& id) {
    auto store = run_sync(env.service->store()->read());
    std::vector<std::string> types;
    if (auto it = store->chat_run_events.find(id); it != store->chat_run_events.end()) {
      for (const auto& e : it->second) types.push_back(e.type);
    }
    return types;
  }

  std::vector<records::Message> messages(const std::string& session = "s") {
    auto store = run_sync(env.service->store()->read());
    return store->messages.at(session);
  }
};

}  // namespace ombrel::test
