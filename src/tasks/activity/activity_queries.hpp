#pragma once

// Reading the task activity back: one task's runs and a page of its events,
// and the progress summaries of a list of tasks. Both read the store under
// the caller's read lock through the activity index (no table scans) and
// copy out what the reply needs.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/time/time.hpp"
#include "http/url/query_records.hpp"
#include "records/work/tasks.hpp"
#include "store/handle.hpp"

namespace ombrel::tasks {

inline constexpr std::uint64_t kDefaultActivityLimit = 200;
inline constexpr std::uint64_t kMaxActivityLimit = 500;
inline constexpr std::size_t kMaxProgressIds = 200;
inline constexpr std::int64_t kStaleAfterSeconds = 120;
inline constexpr std::string_view kActivityListingSource = "ombrel-store";
inline constexpr std::string_view kProgressSource = "ombrel-task-progress";
inline constexpr std::string_view kFailureReported = "Task activity reported failure";

struct TaskActivityListing {
  std::vector<records::TaskActivityRun> runs;  // newest start first
  std::vector<records::TaskActivityEvent> events;  // lowest id first
  std::uint64_t next_after_event_id = 0;
  bool has_more = false;
};

// `task_id` compared byte for byte (untrimmed).
TaskActivityListing select_task_activity(const store::AppStore& store, std::string_view task_id,
                                         const http::TaskActivityQuery& query);
// The reply object: task_id (as given), runs, events, next_after_event_id,
// has_more, source.
std::string task_activity_listing_json(std::string_view task_id, const TaskActivityListing& listing);

struct TaskProgressSummary {
  std::string task_id;
  std::optional<std::string> router_run_id;
  std::string status;
  std::string phase;
  core::DateTime updated_at;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> counts;  // completed, total
  std::optional<std::string> label;
  std::optional<std::string> session_id;
  bool stale = false;
  std::optional<std::string> error;
};

struct TaskProgressReply {
  std::vector<TaskProgressSummary> summaries;
  std::uint64_t next_after_event_id = 0;
};

// The ids of a progress query: split at ",", trimmed, empty pieces dropped,
// the first 200 kept in order with repeats.
std::vector<std::string> progress_task_ids(std::string_view ids);

// One summary per id of the query; `now` is the request's one time.
TaskProgressReply summarize_task_progress(const store::AppStore& store, const http::TaskProgressQuery& query,
                                          const core::DateTime& now);
std::string task_progress_json(const TaskProgressReply& reply);

// (completed, total) from an event payload's own members or its "progress"
// (else "work_plan") object; non-negative integers with completed <= total.
std::optional<std::pair<std::uint64_t, std::uint64_t>> task_progress_from_payload(const nlohmann::json& payload);

}  // namespace ombrel::tasks
