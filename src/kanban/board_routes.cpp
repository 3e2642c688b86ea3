#include "kanban/board_routes.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/json_payload.hpp"
#include "http/url/query.hpp"
#include "http/url/query_records.hpp"
#include "http/routing/route_binder.hpp"

namespace ombrel::kanban {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

// The ops POST /api/kanban/ops/:op may run; everything else is refused
// before a bridge process starts.
constexpr std::array<std::string_view, 11> kKanbanCliOps{
    "swarm", "decompose", "schedule", "promote", "notify_subscribe", "notify_list",
    "notify_unsubscribe", "watch", "tail", "context", "gc"};

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

std::string path_param(const http::Request& request, std::string_view name) {
  return std::string(request.param(name).value_or(""));
}

asio::awaitable<http::Reply> ask_bridge(KanbanBridge& bridge, Json request) {
  co_return kanban_bridge_reply(co_await run_kanban_bridge(bridge, std::move(request)));
}

// {"op": op, "board": query board or null}, for the routes that read only the board.
asio::awaitable<http::Reply> board_op(KanbanBridge& bridge, const http::Request& request, std::string_view op) {
  auto query = http::read_query<http::KanbanBoardQuery>(request);
  if (!query) co_return std::move(query.error());
  co_return co_await ask_bridge(bridge, {{"op", op}, {"board", optional_text(query->board)}});
}

asio::awaitable<http::Reply> list_kanban_boards(KanbanBridge& bridge, http::Request&) {
  co_return co_await ask_bridge(bridge, {{"op", "boards"}});
}

asio::awaitable<http::Reply> create_kanban_board(KanbanBridge& bridge, http::Request& request) {
  auto body = http::read_json_payload<Json>(request);
  if (!body) co_return std::move(body.error());
  co_return co_await ask_bridge(bridge, {{"op", "create_board"}, {"payload", std::move(*body)}});
}

asio::awaitable<http::Reply> update_kanban_board(KanbanBridge& bridge, http::Request& request) {
  auto body = http::read_json_payload<Json>(request);
  if (!body) co_return std::move(body.error());
  co_return co_await ask_bridge(
      bridge, {{"op", "update_board"}, {"slug", path_param(request, "slug")}, {"payload", std::move(*body)}});
}

asio::awaitable<http::Reply> delete_kanban_board(KanbanBridge& bridge, http::Request& request) {
  auto query = http::read_query<http::BoardDeleteQuery>(request);
  if (!query) co_return std::move(query.error());
  co_return co_await ask_bridge(
      bridge, {{"op", "delete_board"}, {"slug", path_param(request, "slug")}, {"delete", query->delete_board}});
}

asio::awaitable<http::Reply> switch_kanban_board(KanbanBridge& bridge, http::Request& request) {
  co_return co_await ask_bridge(bridge, {{"op", "switch_board"}, {"slug", path_param(request, "slug")}});
}

asio::awaitable<http::Reply> get_kanban_board(KanbanBridge& bridge, http::Request& request) {
  auto query = http::read_query<http::KanbanBoardQuery>(request);
  if (!query) co_return std::move(query.error());
  co_return co_await ask_bridge(bridge, {{"op", "board"},
                                         {"board", optional_text(query->board)},
                                         {"tenant", optional_text(query->tenant)},
                                         {"include_archived", query->include_archived.value_or(false)}});
}

asio::awaitable<http::Reply> get_kanban_stats(KanbanBridge& bridge, http::Request& request) {
  return board_op(bridge, request, "stats");
}

asio::awaitable<http::Reply> list_kanban_assignees(KanbanBridge& bridge, http::Request& request) {
  return board_op(bridge, request, "assignees");
}

asio::awaitable<http::Reply> get_kanban_diagnostics(KanbanBridge& bridge, http::Request& request) {
  return board_op(bridge, request, "diagnostics");
}

asio::awaitable<http::Reply> list_kanban_council_runs(KanbanBridge& bridge, http::Request& request) {
  return board_op(bridge, request, "council_runs");
}

asio::awaitable<http::Reply> list_kanban_events(KanbanBridge& bridge, http::Request& request) {
  auto query = http::read_query<http::KanbanEventsQuery>(request);
  if (!query) co_return std::move(query.error());
  co_return co_await ask_bridge(bridge, {{"op", "events"},
                                         {"board", optional_text(query->board)},
                                         {"since", query->since.value_or(0)},
                                         {"limit", query->limit.value_or(200)}});
}

// No body is read: a dispatcher pass takes nothing from the caller but the board.
asio::awaitable<http::Reply> dispatch_kanban(KanbanBridge& bridge, http::Request& request) {
  return board_op(bridge, request, "dispatch");
}

asio::awaitable<http::Reply> run_kanban_op(KanbanBridge& bridge, http::Request& request) {
  const std::string written = path_param(request, "op");
  auto query = http::read_query<http::KanbanBoardQuery>(request);
  if (!query) co_return std::move(query.error());
  auto body = http::read_json_payload<Json>(request);
  if (!body) co_return std::move(body.error());
  std::string op = written;
  std::replace(op.begin(), op.end(), '-', '_');
  if (std::find(kKanbanCliOps.begin(), kKanbanCliOps.end(), op) == kKanbanCliOps.end()) {
    co_return http::error_response(400, "unsupported kanban operation: " + written);
  }
  Json task_id = nullptr;
  if (body->is_object()) {
    if (auto it = body->find("task_id"); it != body->end() && it->is_string()) task_id = *it;
  }
  co_return co_await ask_bridge(bridge, {{"op", op},
                                         {"payload", std::move(*body)},
                                         {"task_id", std::move(task_id)},
                                         {"board", optional_text(query->board)}});
}

}  // namespace

void register_kanban_board_routes(http::Router& router, std::shared_ptr<KanbanBridge> bridge) {
  const auto bind = http::route_binder(bridge);
  http::RouteTraits relayed;
  relayed.in_owner_broker_set = true;
  router.get("/api/kanban/boards", bind(&list_kanban_boards), relayed);
  router.get("/api/kanban/board", bind(&get_kanban_board), relayed);
  router.post("/api/kanban/boards", bind(&create_kanban_board));
  router.patch("/api/kanban/boards/:slug", bind(&update_kanban_board));
  router.del("/api/kanban/boards/:slug", bind(&delete_kanban_board));
  router.post("/api/kanban/boards/:slug/switch", bind(&switch_kanban_board));
  router.get("/api/kanban/stats", bind(&get_kanban_stats), relayed);
  router.get("/api/kanban/assignees", bind(&list_kanban_assignees), relayed);
  router.get("/api/kanban/diagnostics", bind(&get_kanban_diagnostics), relayed);
  router.get("/api/kanban/council-runs", bind(&list_kanban_council_runs), relayed);
  router.get("/api/kanban/events", bind(&list_kanban_events), relayed);
  router.post("/api/kanban/dispatch", bind(&dispatch_kanban));
  router.post("/api/kanban/ops/:op", bind(&run_kanban_op));
}

}  // namespace ombrel::kanban
