#pragma once

// Tasks, kanban task attachments, and the task router's activity reports
// (runs and their events), as the store keeps them and the task routes send
// them.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/time/time.hpp"
#include "json/codec.hpp"
#include "json/held_value.hpp"

namespace ombrel::records {

enum class TaskStatus : std::uint8_t { triage, todo, ready, scheduled, review, running, blocked, done, archived };
enum class TaskPriority : std::uint8_t { low, medium, high, critical };

struct Task {
  std::string id;
  std::string title;
  std::optional<std::string> description;
  TaskStatus status = TaskStatus::todo;
  TaskPriority priority = TaskPriority::medium;
  std::vector<std::string> tags;
  std::optional<std::string> agent_id;
  std::optional<std::string> session_id;
  std::optional<std::string> source;
  std::optional<std::string> department;
  std::optional<std::string> blockers;
  std::optional<std::string> notion_url;
  core::DateTime created_at;
  core::DateTime updated_at;
  std::optional<core::DateTime> completed_at;
  std::optional<core::DateTime> due_at;
  // The kanban board's own view of the task, passed through as given.
  std::optional<json::HeldValue> kanban;
};

struct KanbanTaskAttachment {
  std::string id;
  std::string filename;
  std::string content_type;
  std::string data_url;
  core::DateTime created_at;
};

// One router run of one task, and one reported step of such a run. Status,
// phase and type are the router's free text.
struct TaskActivityRun {
  std::string task_id;
  std::string router_run_id;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::string status;
  std::string phase;
  core::DateTime started_at;
  core::DateTime updated_at;
  std::optional<core::DateTime> completed_at;
  std::optional<std::uint64_t> last_event_id;
  std::uint64_t event_count = 0;
};

struct TaskActivityEvent {
  std::uint64_t event_id = 0;
  std::string task_id;
  std::string router_run_id;
  std::string type;
  std::optional<std::string> phase;
  std::optional<std::string> provider;
  std::string summary;
  json::HeldValue payload;  // null is a value here; the key itself is required
  core::DateTime created_at;
};

// Store collections: tasks by id; task activity runs, and each run's events in
// recording order, under the run key.
using TaskMap = std::unordered_map<std::string, Task>;
using TaskActivityRunMap = std::unordered_map<std::string, TaskActivityRun>;
using TaskActivityEventMap = std::unordered_map<std::string, std::vector<TaskActivityEvent>>;

// Which Task key a member name is, by position in the record (id 0 ..
// kanban 16); nothing for a name the record does not have.
std::optional<std::uint8_t> match_task_field(std::string_view key);
// The status or priority spelled exactly `text`, or the unknown-variant
// message listing the accepted spellings.
std::expected<TaskStatus, std::string> match_task_status(std::string_view text);
std::expected<TaskPriority, std::string> match_task_priority(std::string_view text);

inline constexpr std::string_view kTaskActivityKeySeparator = "::";

// The key a run and its event list are stored under: task id, "::", router
// run id.
std::string task_activity_run_key(std::string_view task_id, std::string_view router_run_id);

// Run keys join two ids with "::", so "a::b" + "c" and "a" + "b::c", or "a:" +
// "b" and "a" + ":b", would name the same run. Ids that hold the separator or
// begin or end with ":" are refused where reports come in, which keeps every
// key unambiguous; `what` names the id in the message ("task_id",
// "router_run_id").
core::Result<void> check_task_activity_id(std::string_view id, std::string_view what);

// Run statuses that end a run (they set `completed_at`).
bool is_final_task_activity_status(std::string_view status);

}  // namespace ombrel::records

template <>
struct ombrel::json::Choice<ombrel::records::TaskStatus> {
  using E = ombrel::records::TaskStatus;
  static constexpr Spelling<E> spellings[] = {
      {E::triage, "triage"},
      {E::todo, "todo"},
      {E::ready, "ready"},
      {E::scheduled, "schedule", SpellingUse::alias},
      {E::scheduled, "scheduled"},
      {E::review, "review"},
      {E::running, "running"},
      {E::blocked, "blocked"},
      {E::done, "done"},
      {E::archived, "archived"},
  };
};

template <>
struct ombrel::json::Choice<ombrel::records::TaskPriority> {
  using E = ombrel::records::TaskPriority;
  static constexpr Spelling<E> spellings[] = {
      {E::low, "low"},
      {E::medium, "medium"},
      {E::high, "high"},
      {E::critical, "critical"},
  };
};

OMBREL_JSON_DECLARE_CODEC(ombrel::records::Task);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::KanbanTaskAttachment);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::TaskActivityRun);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::TaskActivityEvent);
