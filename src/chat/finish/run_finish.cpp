#include "chat/finish/run_finish.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "chat/finish/run_finalisation.hpp"
#include "chat/finish/run_persistence.hpp"
#include "core/diag.hpp"
#include "runs/run_status.hpp"
#include "sessions/listing/session_tables.hpp"
#include "store/app_store.hpp"

namespace ombrel::chat {

namespace {

// The reply joins its session; a recovery may meet a reply it stored before.
void join_session(store::AppStore& store, const RunFinish& finish, const records::Message& message) {
  switch (finish.by) {
    case FinishedBy::driver:
      sessions::add_session_message(store, message);
      count_agent_messages(store, finish.agent_id, 2);
      return;
    case FinishedBy::recovery: {
      const auto& list = store.messages[message.session_id];
      if (std::any_of(list.begin(), list.end(), [&](const records::Message& m) { return m.id == message.id; })) return;
      sessions::add_session_message(store, message);
      count_agent_messages(store, finish.agent_id, 1);
      return;
    }
  }
}

}  // namespace

RunFinish recovery_finish(const records::ChatRun& run, records::ChatRunStatus status, std::string_view phase) {
  RunFinish finish;
  finish.run_id = run.run_id;
  finish.agent_id = run.agent_id;
  finish.by = FinishedBy::recovery;
  finish.status = status;
  finish.phase = std::string(phase);
  return finish;
}

std::optional<records::ChatRun> refuse_finished_run(const store::AppStore& store, const RunFinish& finish,
                                                    const core::DiagOutput& diag) {
  const auto stored = store.chat_runs.find(finish.run_id);
  if (stored == store.chat_runs.end() || !runs::is_terminal_status(stored->second.status)) return std::nullopt;
  diag.line(core::DiagLine("chat-run")
                .text("finish refused: the run has already ended")
                .kv("run_id", finish.run_id)
                .kv("status", json::choice_text(stored->second.status))
                .kv("refused_status", json::choice_text(finish.status))
                .kv("by", finish.by == FinishedBy::driver ? "driver" : "recovery")
                .str());
  return stored->second;
}

std::optional<records::ChatRun> finish_run(store::AppStore& store, runs::RunEventBroadcast& live,
                                           const RunFinish& finish, records::Message& message, const core::Clock& clock,
                                           const core::DiagOutput& diag) {
  if (refuse_finished_run(store, finish, diag)) return std::nullopt;
  const core::DateTime now = runs::now_date_time(clock);
  const auto store_error = [&] {
    runs::store_run_event(store, live, finish.run_id, "error", *finish.error_event, now);
  };

  if (finish.native_binding && finish.bind_before_state) {
    record_native_binding(store, message.session_id, *finish.native_binding);
  }
  if (finish.error_event && finish.error_before_notice) store_error();
  ensure_reasoning_notice(store, live, finish.run_id, clock);
  if (finish.error_event && !finish.error_before_notice) store_error();
  auto updated = update_run_state(store, live, finish.run_id, finish.status, finish.phase, finish.native_session_id,
                                  finish.failure_text, message.id, now);
  if (updated && finish.failure_category) store.chat_runs.at(finish.run_id).failure_category = *finish.failure_category;

  attach_execution_events(store, finish.run_id, message);
  // A chat deleted while its run worked gets nothing back: no message list
  // of a session that no longer exists, no count or activity for it.
  if (!store.sessions.contains(message.session_id)) return updated;
  join_session(store, finish, message);
  if (finish.native_binding && !finish.bind_before_state) {
    record_native_binding(store, message.session_id, *finish.native_binding);
  }
  if (finish.activity) sessions::record_message_activity(store, finish.agent_id, *finish.activity, now);
  return updated;
}

}  // namespace ombrel::chat
