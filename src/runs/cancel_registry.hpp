#pragma once

// The cancel registry (the chat service owns one) through which a chat's
// stop command reaches the run of that chat.

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/time/time.hpp"

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::runs {

// Shared by the registry and the run that registered it. Compared by
// identity: a run only ever removes the flag it registered itself.
using RunCancelFlag = std::shared_ptr<std::atomic<bool>>;

class RunCancelRegistry {
 public:
  // A new flag (false) under the chat session id; a flag stored there
  // before is released and no longer receives stop requests.
  RunCancelFlag register_flag(const std::string& chat_session_id);
  // The flag now registered for the chat, if any.
  RunCancelFlag find(std::string_view chat_session_id) const;
  // Sets the registered flag and stops the chat's runs still waiting for
  // their turn; false when there was neither.
  bool request_stop(std::string_view chat_session_id) const;
  // What stops a chat's waiting runs (true when there was one); set once by
  // the owner of the waiting line.
  void set_waiting_stop(std::function<bool(std::string_view chat_session_id)> stop);
  // Removes the entry only while it still holds `own`; true when removed.
  bool remove_own(std::string_view chat_session_id, const RunCancelFlag& own);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, RunCancelFlag> flags_;
  std::function<bool(std::string_view)> waiting_stop_;
};

// Stops a chat's turns, as its deletion asks of the chat service; called
// from a commit's mutation, under the store's write lock.
using ChatTurnStopper =
    std::function<void(store::AppStore&, std::string_view chat_session_id, core::DateTime now)>;

}  // namespace ombrel::runs
