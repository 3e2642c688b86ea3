#pragma once

// The task list and one task's changes, all through the kanban bridge:
//   GET    /api/tasks            the board's tasks, newest change first
//   POST   /api/tasks            creates a task
//   PATCH  /api/tasks/:task_id   forwards a partial change
//   DELETE /api/tasks/:task_id   archives the task (204)
// Each takes the query `board`. A change made by a request the audit layer
// watches leaves the task's state before and after in the audit record.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "json/codec.hpp"
#include "kanban/bridge/bridge.hpp"
#include "records/work/tasks.hpp"

namespace ombrel::tasks {

// The body of POST /api/tasks. `parents` and `skills` default to empty when
// absent and refuse null; `model_override` takes any value, null counting as
// absent.
struct CreateTaskPayload {
  std::string title;
  std::optional<std::string> description;
  std::optional<std::string> body;
  std::optional<records::TaskStatus> status;
  std::optional<records::TaskPriority> priority;
  std::optional<std::string> agent_id;
  std::optional<std::string> source;
  std::optional<std::string> department;
  std::optional<std::string> blockers;
  std::optional<json::Value> model_override;
  std::optional<core::DateTime> due_at;
  std::vector<std::string> parents;
  std::optional<std::string> idempotency_key;
  std::optional<std::string> workspace_kind;
  std::optional<std::string> workspace_path;
  std::vector<std::string> skills;
};

// The `payload` of the bridge's create request: every field under its own
// name, absent ones as null, except `model_override`, which is left out
// when absent.
nlohmann::json create_task_payload_json(const CreateTaskPayload& payload);

// A list reply read whole: every element a Task, sorted by `updated_at`
// newest first (equal times keep the bridge's order); else the reading
// error's text.
std::expected<std::vector<records::Task>, std::string> read_task_list(nlohmann::json value);

boost::asio::awaitable<http::Reply> list_tasks(kanban::KanbanBridge& bridge, http::Request& request);
boost::asio::awaitable<http::Reply> create_task(kanban::KanbanBridge& bridge, http::Request& request);
boost::asio::awaitable<http::Reply> update_task(kanban::KanbanBridge& bridge, http::Request& request);
boost::asio::awaitable<http::Reply> delete_task(kanban::KanbanBridge& bridge, http::Request& request);

void register_task_routes(http::Router& router, std::shared_ptr<kanban::KanbanBridge> bridge);

}  // namespace ombrel::tasks

OMBREL_JSON_DECLARE_CODEC(ombrel::tasks::CreateTaskPayload);
