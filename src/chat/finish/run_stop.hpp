#pragma once

// Stopping a chat's turns, for the chat's /stop and for its deletion: the
// working turn's stop request is set, and every run of the chat that has not
// finished is recorded as stopped by the user, so a run that waits (for its
// launch, a provider retry or its turn in the chat) never starts its turn.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/time.hpp"
#include "records/work/runs.hpp"

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::chat {

class ChatState;

// The texts a turn ends with when the chat's stop reaches it, on the agent
// service and on the command-line child.
std::string_view explicit_stop_message(bool service_transport);

struct ChatTurnsStopped {
  // A working turn had registered its stop request, which is now set.
  bool requested = false;
  // The chat's unfinished runs, recorded as stopped, as they were left.
  std::vector<records::ChatRun> runs;

  bool any() const { return requested || !runs.empty(); }
};

// Sets the chat's stop request and records each unfinished run of the chat
// as cancelled by the user (phase "explicit_stop", the stop's text as its
// failure, `final_message_id` as its reply when given). Call from a commit's
// mutation: a launch registers its stop request before it reads its run, so
// under the write lock it either receives the request or finds the record.
ChatTurnsStopped stop_chat_turns(store::AppStore& store, ChatState& chat, std::string_view chat_session_id,
                                 const std::optional<std::string>& final_message_id, core::DateTime now);

// Whether the stored run was stopped by the user (read under the store's
// read lock); false for a run the store does not hold.
bool run_stopped_by_user(const store::AppStore& store, std::string_view run_id);

}  // namespace ombrel::chat
