#include "chat/finish/run_stop.hpp"

#include <algorithm>

#include "chat/agent_service/service_turn.hpp"
#include "chat/chat_state.hpp"
#include "chat/finish/run_persistence.hpp"
#include "chat/supervise/run_supervision.hpp"
#include "runs/cancel_registry.hpp"
#include "runs/run_status.hpp"
#include "store/app_store.hpp"

namespace ombrel::chat {

std::string_view explicit_stop_message(bool service_transport) {
  return service_transport ? kServiceExplicitStopMessage : kExplicitStopMessage;
}

ChatTurnsStopped stop_chat_turns(store::AppStore& store, ChatState& chat, std::string_view chat_session_id,
                                 const std::optional<std::string>& final_message_id, core::DateTime now) {
  ChatTurnsStopped stopped;
  stopped.requested = chat.cancels().request_stop(chat_session_id);
  std::vector<const records::ChatRun*> unfinished;
  for (const auto& [run_id, run] : store.chat_runs) {
    if (run.ombrel_session_id == chat_session_id && !runs::is_terminal_status(run.status)) unfinished.push_back(&run);
  }
  // Oldest first, as their trails join the stop's answer.
  std::sort(unfinished.begin(), unfinished.end(), [](const records::ChatRun* a, const records::ChatRun* b) {
    return a->started_at != b->started_at ? a->started_at < b->started_at : a->run_id < b->run_id;
  });
  std::vector<std::string> ids;
  for (const records::ChatRun* run : unfinished) ids.push_back(run->run_id);
  const std::optional<std::string> failure(std::string(explicit_stop_message(chat.config().service_transport)));
  for (const std::string& run_id : ids) {
    auto updated = update_run_state(store, chat.run_events(), run_id, records::ChatRunStatus::cancelled_by_user,
                                    "explicit_stop", std::nullopt, failure, final_message_id, now);
    if (updated) stopped.runs.push_back(std::move(*updated));
  }
  return stopped;
}

bool run_stopped_by_user(const store::AppStore& store, std::string_view run_id) {
  auto it = store.chat_runs.find(std::string(run_id));
  return it != store.chat_runs.end() && it->second.status == records::ChatRunStatus::cancelled_by_user;
}

}  // namespace ombrel::chat
