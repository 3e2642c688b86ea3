#include "runs/cancel_registry.hpp"

#include <utility>

namespace ombrel::runs {

RunCancelFlag RunCancelRegistry::register_flag(const std::string& chat_session_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  RunCancelFlag released;
  {
    std::lock_guard lock(mutex_);
    auto& slot = flags_[chat_session_id];
    released = std::move(slot);
    slot = flag;
  }
  return flag;
}

RunCancelFlag RunCancelRegistry::find(std::string_view chat_session_id) const {
  std::lock_guard lock(mutex_);
  auto it = flags_.find(std::string(chat_session_id));
  return it == flags_.end() ? nullptr : it->second;
}

bool RunCancelRegistry::request_stop(std::string_view chat_session_id) const {
  auto flag = find(chat_session_id);
  if (flag) flag->store(true);
  std::function<bool(std::string_view)> waiting_stop;
  {
    std::lock_guard lock(mutex_);
    waiting_stop = waiting_stop_;
  }
  // Called without the registry's lock: the line takes its own.
  const bool waiting = waiting_stop && waiting_stop(chat_session_id);
  return flag != nullptr || waiting;
}

void RunCancelRegistry::set_waiting_stop(std::function<bool(std::string_view)> stop) {
  std::lock_guard lock(mutex_);
  waiting_stop_ = std::move(stop);
}

bool RunCancelRegistry::remove_own(std::string_view chat_session_id, const RunCancelFlag& own) {
  RunCancelFlag released;
  std::lock_guard lock(mutex_);
  auto it = flags_.find(std::string(chat_session_id));
  if (it == flags_.end() || it->second != own) return false;
  released = std::move(it->second);
  flags_.erase(it);
  return true;
}

std::size_t RunCancelRegistry::size() const {
  std::lock_guard lock(mutex_);
  return flags_.size();
}

}  // namespace ombrel::runs
