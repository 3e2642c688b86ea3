#pragma once

// The store the chat and store benchmarks run on: sessions of 50 messages of
// prose until the file is about `megabytes` MB, an empty session "target"
// whose runs the benchmarks finish, and the agent "kivo".

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "chat/finish/run_finalisation.hpp"
#include "chat/finish/run_persistence.hpp"
#include "core/time/clock.hpp"
#include "core/crypto/crypto.hpp"
#include "records/work/chat.hpp"
#include "records/work/runs.hpp"
#include "runs/events/run_events.hpp"
#include "sessions/listing/session_tables.hpp"
#include "store/app_store.hpp"

namespace ombrel::bench {

inline core::DateTime at_seconds(std::int64_t s) {
  core::DateTime t;
  t.seconds = std::chrono::sys_seconds(std::chrono::seconds(s));
  return t;
}

inline store::AppStore synthetic_store(std::size_t megabytes) {
  store::AppStore s;
  const std::string prose = "Read the logs, find the slow query and rewrite it with an index on the join key. ";
  std::size_t approx = 0;
  std::int64_t n = 0;
  while (approx < megabytes * 1'000'000) {
    records::Session session;
    session.id = core::uuid_v4();
    session.name = "Session " + std::to_string(n);
    session.agent_id = "kivo";
    session.created_at = at_seconds(1'700'000'000 + n);
    session.updated_at = session.created_at;
    auto& list = s.messages[session.id];
    for (int m = 0; m < 50; ++m, ++n) {
      records::Message msg;
      msg.id = core::uuid_v4();
      msg.session_id = session.id;
      msg.role = m % 2 == 0 ? records::MessageRole::user : records::MessageRole::assistant;
      for (int k = 0; k < 8; ++k) msg.content += prose;
      msg.created_at = at_seconds(1'700'000'000 + n);
      approx += msg.content.size() + 200;
      list.push_back(std::move(msg));
    }
    session.message_count = 50;
    s.sessions[session.id] = std::move(session);
  }
  records::Session target;
  target.id = "target";
  target.name = "Target";
  target.agent_id = "kivo";
  target.created_at = at_seconds(1'700'000'000);
  target.updated_at = target.created_at;
  s.sessions["target"] = target;
  records::AgentStatus agent;
  agent.id = "kivo";
  agent.name = "Kivo";
  s.agents["kivo"] = agent;
  return s;
}

// A queued run for a turn of "target", put in the store; its id.
inline std::string queue_target_run(store::AppStore& s, std::int64_t turn) {
  records::ChatRun run = records::new_queued_chat_run("target", "user-" + std::to_string(turn), "kivo", std::nullopt,
                                                      at_seconds(1'800'000'000 + turn));
  s.chat_runs[run.run_id] = run;
  return run.run_id;
}

// What a chat completion changes: the run completed with its assistant
// reply, the reply stored, the session and the agent touched.
inline void complete_target_run(store::AppStore& s, runs::RunEventBroadcast& live, const std::string& run_id,
                                const core::Clock& clock) {
  records::Message message;
  message.id = core::uuid_v4();
  message.session_id = "target";
  message.role = records::MessageRole::assistant;
  message.content = "Done: the index is in place and the query runs in 4 ms.";
  message.created_at = runs::now_date_time(clock);
  chat::ensure_reasoning_notice(s, live, run_id, clock);
  chat::update_run_state(s, live, run_id, records::ChatRunStatus::completed, "completed", std::string("native-1"),
                         std::nullopt, message.id, runs::now_date_time(clock));
  chat::attach_execution_events(s, run_id, message);
  s.messages["target"].push_back(message);
  sessions::touch_session_for_message(s, message);
  chat::record_native_binding(s, "target", "native-1");
  s.agents["kivo"].message_count += 2;
}

}  // namespace ombrel::bench
