#pragma once

// One kanban task's routes: its detail and worker log, comments on it, and
// links between tasks. Each reads the path, then the query (only `board`
// is used), then the body, runs one bridge op and answers its value or the
// runner's error mapping. All five are in the owner broker's route set.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "http/reply.hpp"
#include "http/request.hpp"

namespace ombrel::http {
class Router;
}

namespace ombrel::kanban {

class KanbanBridge;

// A link or unlink body that is neither an object nor null is refused before
// any bridge child starts.
inline constexpr std::string_view kLinkBodyNotObject = "link body must be a JSON object or null";

// The link and unlink payload: null becomes {"child_id": task_id}; an object
// naming neither `child_id` nor `child` gains `child_id`; any other object
// goes unchanged; anything else is refused.
std::expected<nlohmann::json, http::Reply> link_payload_with_child_default(nlohmann::json body,
                                                                           const std::string& task_id);

boost::asio::awaitable<http::Reply> get_kanban_task(KanbanBridge& bridge, const http::Request& request);
boost::asio::awaitable<http::Reply> get_kanban_task_log(KanbanBridge& bridge, const http::Request& request);
boost::asio::awaitable<http::Reply> comment_kanban_task(KanbanBridge& bridge, const http::Request& request);
boost::asio::awaitable<http::Reply> link_kanban_tasks(KanbanBridge& bridge, const http::Request& request);
boost::asio::awaitable<http::Reply> unlink_kanban_tasks(KanbanBridge& bridge, const http::Request& request);

// GET /api/kanban/tasks/:task_id, GET …/log, POST …/comments, …/link, …/unlink.
void register_kanban_task_routes(http::Router& router, std::shared_ptr<KanbanBridge> bridge);

}  // namespace ombrel::kanban
