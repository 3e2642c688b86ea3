#include "kanban/change_routes.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "http/json_payload.hpp"
#include "http/url/query.hpp"
#include "http/url/query_records.hpp"
#include "http/routing/route_binder.hpp"
#include "json/record.hpp"

template <>
struct ombrel::json::Record<ombrel::kanban::BulkKanbanTasksPayload> {
  using T = ombrel::kanban::BulkKanbanTasksPayload;
  static constexpr std::string_view name = "BulkKanbanTasksPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::ids>("ids"),
      field<&T::updates>("updates").or_default(),
      field<&T::archive>("archive").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::kanban::BulkKanbanTasksPayload);

namespace ombrel::kanban {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

Json board_of(const http::KanbanBoardQuery& query) { return query.board ? Json(*query.board) : Json(nullptr); }

// The ops on one task that take the body as their payload, whatever it holds.
asio::awaitable<http::Reply> run_task_body_op(std::shared_ptr<KanbanBridge> bridge, http::Request& request,
                                              std::string_view op) {
  std::string task_id(request.param("task_id").value_or(""));
  auto query = http::read_query<http::KanbanBoardQuery>(request);
  if (!query) co_return std::move(query.error());
  auto body = http::read_json_payload<Json>(request);
  if (!body) co_return std::move(body.error());
  Json bridge_request = {{"op", op}, {"task_id", std::move(task_id)}, {"payload", std::move(*body)},
                         {"board", board_of(*query)}};
  co_return kanban_bridge_reply(co_await run_kanban_bridge(*bridge, std::move(bridge_request)));
}

}  // namespace

asio::awaitable<http::Reply> bulk_update_kanban_tasks(std::shared_ptr<KanbanBridge> bridge, http::Request& request) {
  auto query = http::read_query<http::KanbanBoardQuery>(request);
  if (!query) co_return std::move(query.error());
  auto body = http::read_json_payload<BulkKanbanTasksPayload>(request);
  if (!body) co_return std::move(body.error());
  Json bridge_request = {{"op", "bulk"}, {"ids", std::move(body->ids)}, {"payload", std::move(body->updates)},
                         {"archive", body->archive}, {"board", board_of(*query)}};
  co_return kanban_bridge_reply(co_await run_kanban_bridge(*bridge, std::move(bridge_request)));
}

asio::awaitable<http::Reply> reclaim_kanban_task(std::shared_ptr<KanbanBridge> bridge, http::Request& request) {
  return run_task_body_op(std::move(bridge), request, "reclaim");
}

asio::awaitable<http::Reply> reassign_kanban_task(std::shared_ptr<KanbanBridge> bridge, http::Request& request) {
  return run_task_body_op(std::move(bridge), request, "reassign");
}

asio::awaitable<http::Reply> specify_kanban_task(std::shared_ptr<KanbanBridge> bridge, http::Request& request) {
  return run_task_body_op(std::move(bridge), request, "specify");
}

asio::awaitable<http::Reply> specify_kanban_draft(std::shared_ptr<KanbanBridge> bridge, http::Request& request) {
  auto query = http::read_query<http::KanbanBoardQuery>(request);
  if (!query) co_return std::move(query.error());
  auto body = http::read_json_payload<Json>(request);
  if (!body) co_return std::move(body.error());
  Json bridge_request = {{"op", "specify_draft"}, {"payload", std::move(*body)}, {"board", board_of(*query)}};
  co_return kanban_bridge_reply(co_await run_kanban_bridge(*bridge, std::move(bridge_request)));
}

void register_kanban_change_routes(http::Router& router, std::shared_ptr<KanbanBridge> bridge) {
  const auto bind = http::route_binder(bridge);
  http::RouteTraits relayed;
  relayed.in_owner_broker_set = true;
  router.post("/api/kanban/tasks/bulk", bind(&bulk_update_kanban_tasks), relayed);
  router.post("/api/kanban/tasks/:task_id/reclaim", bind(&reclaim_kanban_task), relayed);
  router.post("/api/kanban/tasks/:task_id/reassign", bind(&reassign_kanban_task), relayed);
  router.post("/api/kanban/tasks/:task_id/specify", bind(&specify_kanban_task), relayed);
  router.post("/api/kanban/specify-draft", bind(&specify_kanban_draft), relayed);
}

}  // namespace ombrel::kanban
