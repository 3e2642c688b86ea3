#include "chat/run_cancel.hpp"

#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace ombrel::chat {

namespace {

struct CancelRegistry {
  std::mutex mutex;
  std::unordered_map<std::string, RunCancelFlag> flags;
};

CancelRegistry& registry() {
  static auto* r = new CancelRegistry();
  return *r;
}

}  // namespace

RunCancelFlag register_run_cancel(std::string_view session_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  RunCancelFlag replaced;  // released after the lock
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto [it, inserted] = r.flags.try_emplace(std::string(session_id), flag);
  if (!inserted) replaced = std::exchange(it->second, flag);
  return flag;
}

void unregister_run_cancel(std::string_view session_id, const RunCancelFlag& flag) {
  RunCancelFlag removed;
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.flags.find(std::string(session_id));
  if (it == r.flags.end() || it->second != flag) return;
  removed = std::move(it->second);
  r.flags.erase(it);
}

RunCancelFlag find_run_cancel(std::string_view session_id) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.flags.find(std::string(session_id));
  return it == r.flags.end() ? nullptr : it->second;
}

}  // namespace ombrel::chat
