#pragma once

// What the task activity tables are looked up by, kept beside them in the
// store and never written to the file: the highest event id held (new ids
// continue above it) and, for each task id, the run keys whose run or event
// list belongs to it. Ingestion keeps it up to date as it adds runs and
// events; loading a store builds it from the tables.

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "records/work/tasks.hpp"

namespace ombrel::store {

struct TaskActivityIndex {
  std::uint64_t highest_event_id = 0;
  // Task id -> run keys in either table whose run, or one of whose events,
  // names that task. Each key at most once per task.
  std::unordered_map<std::string, std::vector<std::string>> keys_by_task;

  // The id the next event gets: one above the highest held, 1 for an empty
  // table, and the largest value again once that is reached.
  std::uint64_t next_event_id() const {
    return highest_event_id == UINT64_MAX ? highest_event_id : highest_event_id + 1;
  }
  void note_event_id(std::uint64_t id) {
    if (id > highest_event_id) highest_event_id = id;
  }
  // Adds `key` under `task_id` unless it is there already.
  void note_key(std::string_view task_id, std::string_view key);
  // The run keys of `task_id`; empty when none.
  const std::vector<std::string>& keys_of(std::string_view task_id) const;
};

// The index of these two tables, built from scratch.
TaskActivityIndex build_task_activity_index(const records::TaskActivityRunMap& runs,
                                            const records::TaskActivityEventMap& events);

}  // namespace ombrel::store
