#pragma once

// Tasks as the service reads them from the kanban bridge: every task the task
// routes show or change lives on the platform's board, and the bridge answers
// each one as a task view whose keys are exactly the fields of records::Task.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/error.hpp"
#include "kanban/bridge/bridge.hpp"
#include "records/work/tasks.hpp"

namespace ombrel::tasks {

inline constexpr std::string_view kTaskMetadataMissing = "task metadata is missing";
inline constexpr std::string_view kTaskMetadataInvalid = "task metadata is invalid";

// One task view read as a Task, or the reading error's text ("missing field
// `id`", "invalid type: null, expected a string", ...). Unknown keys are
// skipped unread; the first missing required field in declaration order is
// the one reported.
std::expected<records::Task, std::string> task_from_json(const nlohmann::json& value);

// The written names ("scheduled" for the status read from "schedule" too).
std::string_view task_status_name(records::TaskStatus status);
std::string_view task_priority_name(records::TaskPriority priority);

// The task's state now, through one "detail" bridge request. The view is
// taken from `ombrel_task` when the reply has that key (even when it is null),
// else from `task`; bridge failures come back as the bridge's mapping gives
// them (kanban_bridge_error), a reply without either key as upstream "task
// metadata is missing", and one that does not read as upstream "task
// metadata is invalid".
boost::asio::awaitable<core::Result<records::Task>> load_task_via_bridge(
    kanban::KanbanBridge& bridge, std::string task_id, std::optional<std::string> board);

// The task view chosen from a detail reply, read as load_task_via_bridge does.
core::Result<records::Task> task_from_detail_reply(const nlohmann::json& reply);

}  // namespace ombrel::tasks
