#include "kanban/task_routes.hpp"

#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/json_payload.hpp"
#include "http/url/query_records.hpp"
#include "http/routing/router.hpp"
#include "http/routing/route_binder.hpp"
#include "kanban/bridge/bridge.hpp"

namespace ombrel::kanban {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

std::string path_task_id(const http::Request& request) {
  return std::string(request.param("task_id").value_or(std::string_view()));
}

Json board_value(const std::optional<std::string>& board) { return board ? Json(*board) : Json(nullptr); }

// The path's task and the query's board: the bridge request without its op.
struct TaskTarget {
  std::string task_id;
  Json board;
};

std::expected<TaskTarget, http::Reply> read_task_target(const http::Request& request) {
  std::string task_id = path_task_id(request);
  auto query = http::read_query<http::KanbanBoardQuery>(request);
  if (!query) return std::unexpected(std::move(query.error()));
  return TaskTarget{std::move(task_id), board_value(query->board)};
}

KanbanBridgeRequest bridge_request(std::string_view op, TaskTarget target) {
  KanbanBridgeRequest out = Json::object();
  out["op"] = op;
  out["task_id"] = std::move(target.task_id);
  out["board"] = std::move(target.board);
  return out;
}

asio::awaitable<http::Reply> run_and_reply(KanbanBridge& bridge, KanbanBridgeRequest request) {
  co_return kanban_bridge_reply(co_await run_kanban_bridge(bridge, std::move(request)));
}

// The body-carrying ops: path, query, then the JSON body (any value), shaped
// by `shape` before the request is built.
template <class Shape>
asio::awaitable<http::Reply> run_with_payload(KanbanBridge& bridge, const http::Request& request, std::string_view op,
                                              Shape shape) {
  auto target = read_task_target(request);
  if (!target) co_return std::move(target.error());
  auto body = http::read_json_payload<Json>(request);
  if (!body) co_return std::move(body.error());
  std::expected<Json, http::Reply> payload = shape(std::move(*body), target->task_id);
  if (!payload) co_return std::move(payload.error());
  KanbanBridgeRequest out = bridge_request(op, std::move(*target));
  out["payload"] = std::move(*payload);
  co_return co_await run_and_reply(bridge, std::move(out));
}

}  // namespace

std::expected<Json, http::Reply> link_payload_with_child_default(Json body, const std::string& task_id) {
  if (body.is_null()) return Json{{"child_id", task_id}};
  if (!body.is_object()) return std::unexpected(http::error_response(400, kLinkBodyNotObject));
  if (!body.contains("child_id") && !body.contains("child")) body["child_id"] = task_id;
  return body;
}

asio::awaitable<http::Reply> get_kanban_task(KanbanBridge& bridge, const http::Request& request) {
  auto target = read_task_target(request);
  if (!target) co_return std::move(target.error());
  std::optional<std::string> board;
  if (target->board.is_string()) board = target->board.get<std::string>();
  co_return kanban_bridge_reply(co_await kanban_bridge_task_detail(bridge, std::move(target->task_id), board));
}

asio::awaitable<http::Reply> get_kanban_task_log(KanbanBridge& bridge, const http::Request& request) {
  auto target = read_task_target(request);
  if (!target) co_return std::move(target.error());
  // No tail: the op's own default applies.
  co_return co_await run_and_reply(bridge, bridge_request("log", std::move(*target)));
}

asio::awaitable<http::Reply> comment_kanban_task(KanbanBridge& bridge, const http::Request& request) {
  return run_with_payload(bridge, request, "comment",
                          [](Json body, const std::string&) -> std::expected<Json, http::Reply> { return body; });
}

asio::awaitable<http::Reply> link_kanban_tasks(KanbanBridge& bridge, const http::Request& request) {
  return run_with_payload(bridge, request, "link", &link_payload_with_child_default);
}

asio::awaitable<http::Reply> unlink_kanban_tasks(KanbanBridge& bridge, const http::Request& request) {
  return run_with_payload(bridge, request, "unlink", &link_payload_with_child_default);
}

void register_kanban_task_routes(http::Router& router, std::shared_ptr<KanbanBridge> bridge) {
  const auto bind = http::route_binder(bridge);
  http::RouteTraits relayed;
  relayed.in_owner_broker_set = true;
  router.get("/api/kanban/tasks/:task_id", bind(&get_kanban_task), relayed);
  router.get("/api/kanban/tasks/:task_id/log", bind(&get_kanban_task_log), relayed);
  router.post("/api/kanban/tasks/:task_id/comments", bind(&comment_kanban_task), relayed);
  router.post("/api/kanban/tasks/:task_id/link", bind(&link_kanban_tasks), relayed);
  router.post("/api/kanban/tasks/:task_id/unlink", bind(&unlink_kanban_tasks), relayed);
}

}  // namespace ombrel::kanban
