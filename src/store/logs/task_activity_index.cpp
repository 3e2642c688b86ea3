#include "store/logs/task_activity_index.hpp"

#include <algorithm>

namespace ombrel::store {

void TaskActivityIndex::note_key(std::string_view task_id, std::string_view key) {
  auto it = keys_by_task.find(std::string(task_id));
  if (it == keys_by_task.end()) it = keys_by_task.emplace(std::string(task_id), std::vector<std::string>{}).first;
  auto& keys = it->second;
  if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.emplace_back(key);
}

const std::vector<std::string>& TaskActivityIndex::keys_of(std::string_view task_id) const {
  static const std::vector<std::string> kNone;
  auto it = keys_by_task.find(std::string(task_id));
  return it == keys_by_task.end() ? kNone : it->second;
}

TaskActivityIndex build_task_activity_index(const records::TaskActivityRunMap& runs,
                                            const records::TaskActivityEventMap& events) {
  TaskActivityIndex index;
  for (const auto& [key, run] : runs) index.note_key(run.task_id, key);
  for (const auto& [key, list] : events) {
    // A list normally names one task throughout; note each task once.
    const std::string* last_task = nullptr;
    for (const auto& e : list) {
      index.note_event_id(e.event_id);
      if (last_task && *last_task == e.task_id) continue;
      index.note_key(e.task_id, key);
      last_task = &e.task_id;
    }
  }
  return index;
}

}  // namespace ombrel::store
