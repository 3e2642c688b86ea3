#include "tasks/route_errors.hpp"
#include "tasks/task_routes.hpp"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <utility>

#include "audit/context.hpp"
#include "core/stable_sort.hpp"
#include "http/json_payload.hpp"
#include "http/url/query.hpp"
#include "http/url/query_records.hpp"
#include "http/routing/route_binder.hpp"
#include "json/body.hpp"
#include "json/record.hpp"
#include "records/auth/auth_session.hpp"
#include "tasks/task_audit.hpp"
#include "tasks/task_reader.hpp"

template <>
struct ombrel::json::Record<ombrel::tasks::CreateTaskPayload> {
  using T = ombrel::tasks::CreateTaskPayload;
  static constexpr std::string_view name = "CreateTaskPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::title>("title"),
      field<&T::description>("description"),
      field<&T::body>("body"),
      field<&T::status>("status"),
      field<&T::priority>("priority"),
      field<&T::agent_id>("agent_id"),
      field<&T::source>("source"),
      field<&T::department>("department"),
      field<&T::blockers>("blockers"),
      field<&T::model_override>("model_override"),
      field<&T::due_at>("due_at"),
      field<&T::parents>("parents").or_default(),
      field<&T::idempotency_key>("idempotency_key"),
      field<&T::workspace_kind>("workspace_kind"),
      field<&T::workspace_path>("workspace_path"),
      field<&T::skills>("skills").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::tasks::CreateTaskPayload);

namespace ombrel::tasks {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

Json optional_text(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

Json board_value(const http::TaskBoardQuery& query) { return optional_text(query.board); }

http::Reply bridge_failure_reply(kanban::KanbanBridgeError error) {
  auto [message, status] = kanban::kanban_bridge_error_response(std::move(error));
  return http::error_response(status, message);
}

// A reply of the wrong shape counts as an undecodable bridge reply.
http::Reply decode_failure_reply(std::string text) {
  return bridge_failure_reply(kanban::KanbanBridgeError{kanban::KanbanBridgeError::Kind::kDecode, std::move(text)});
}

http::Reply task_reply(const records::Task& task) {
  try {
    return http::json_reply(json::to_text(task));
  } catch (const std::exception& e) {
    return http::text_reply(500, e.what());
  }
}

// The PATCH body: any JSON object, passed on unread.
std::expected<Json, http::Reply> read_object_body(const http::Request& request) {
  auto body = http::read_json_payload<Json>(request);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!body->is_object()) {
    json::ReadError e;
    e.kind = json::ReadError::Kind::data;
    e.message = json::msg::invalid_type(json::msg::given_value(*body), "a map");
    return std::unexpected(http::body_rejection_reply(json::body_read_rejection(e)));
  }
  return std::move(*body);
}

// The task before a change, when the request is audited; nothing otherwise.
using BeforeState = std::expected<std::optional<records::Task>, http::ApiError>;

asio::awaitable<BeforeState> load_before(kanban::KanbanBridge& bridge, const audit::SecurityAuditContext* audit,
                                         const std::string& task_id, const http::TaskBoardQuery& query) {
  if (audit == nullptr) co_return std::optional<records::Task>();
  auto before = co_await load_task_via_bridge(bridge, task_id, query.board);
  if (!before) co_return std::unexpected(kTaskErrors.api_error(before.error()));
  co_return std::optional<records::Task>(std::move(*before));
}

}  // namespace

Json create_task_payload_json(const CreateTaskPayload& p) {
  Json out = Json::object();
  out["title"] = p.title;
  out["description"] = optional_text(p.description);
  out["body"] = optional_text(p.body);
  out["status"] = p.status ? Json(std::string(task_status_name(*p.status))) : Json(nullptr);
  out["priority"] = p.priority ? Json(std::string(task_priority_name(*p.priority))) : Json(nullptr);
  out["agent_id"] = optional_text(p.agent_id);
  out["source"] = optional_text(p.source);
  out["department"] = optional_text(p.department);
  out["blockers"] = optional_text(p.blockers);
  if (p.model_override && !p.model_override->is_null()) out["model_override"] = *p.model_override;
  out["due_at"] = p.due_at ? Json(core::format_rfc3339(*p.due_at)) : Json(nullptr);
  out["parents"] = p.parents;
  out["idempotency_key"] = optional_text(p.idempotency_key);
  out["workspace_kind"] = optional_text(p.workspace_kind);
  out["workspace_path"] = optional_text(p.workspace_path);
  out["skills"] = p.skills;
  return out;
}

std::expected<std::vector<records::Task>, std::string> read_task_list(Json value) {
  if (!value.is_array()) return std::unexpected(json::msg::invalid_type(json::msg::given_value(value), "a sequence"));
  std::expected<std::vector<records::Task>, std::string> tasks(std::in_place);
  tasks->reserve(value.size());
  for (Json& element : value) {
    // The kanban object is carried through whole: moved, not copied.
    Json kanban;
    if (element.is_object()) {
      if (auto it = element.find("kanban"); it != element.end()) kanban = std::move(*it);
    }
    auto task = task_from_json(element);
    if (!task) return std::unexpected(std::move(task.error()));
    if (!kanban.is_null()) task->kanban = std::move(kanban);
    tasks->push_back(std::move(*task));
  }
  // Newest first; equal times keep the bridge's order.
  core::stable_sort(tasks->begin(), tasks->end(),
                    [](const records::Task& a, const records::Task& b) { return a.updated_at > b.updated_at; });
  return tasks;
}

asio::awaitable<http::Reply> list_tasks(kanban::KanbanBridge& bridge, http::Request& request) {
  auto query = http::read_query<http::TaskBoardQuery>(request);
  if (!query) co_return std::move(query.error());
  Json call = Json::object();
  call["op"] = "list_tasks";
  // Archived tasks are never listed here, whatever the query says.
  call["include_archived"] = false;
  call["board"] = board_value(*query);
  auto reply = co_await kanban::run_kanban_bridge(bridge, std::move(call));
  if (!reply) co_return bridge_failure_reply(std::move(reply.error()));
  auto tasks = read_task_list(std::move(*reply));
  if (!tasks) co_return decode_failure_reply(std::move(tasks.error()));
  try {
    co_return http::json_reply(json::to_text(*tasks));
  } catch (const std::exception& e) {
    co_return http::text_reply(500, e.what());
  }
}

asio::awaitable<http::Reply> create_task(kanban::KanbanBridge& bridge, http::Request& request) {
  auto query = http::read_query<http::TaskBoardQuery>(request);
  if (!query) co_return std::move(query.error());
  const audit::SecurityAuditContext* audit = request.extension<audit::SecurityAuditContext>();
  auto payload = http::read_json_payload<CreateTaskPayload>(request);
  if (!payload) co_return std::move(payload.error());
  Json call = Json::object();
  call["op"] = "create";
  call["payload"] = create_task_payload_json(*payload);
  call["board"] = board_value(*query);
  // A relayed caller may add tasks to the owner's boards, never make boards.
  if (request.extension<records::BrokerActor>() != nullptr) call["allow_create_board"] = false;
  auto reply = co_await kanban::run_kanban_bridge(bridge, std::move(call));
  if (!reply) co_return bridge_failure_reply(std::move(reply.error()));
  auto task = task_from_json(*reply);
  if (!task) co_return decode_failure_reply(std::move(task.error()));
  if (audit != nullptr) kanban_task_audit_target(*audit, std::nullopt, *task, task->id);
  co_return task_reply(*task);
}

asio::awaitable<http::Reply> update_task(kanban::KanbanBridge& bridge, http::Request& request) {
  const std::string task_id(request.param("task_id").value_or(""));
  auto query = http::read_query<http::TaskBoardQuery>(request);
  if (!query) co_return std::move(query.error());
  const audit::SecurityAuditContext* audit = request.extension<audit::SecurityAuditContext>();
  auto body = read_object_body(request);
  if (!body) co_return std::move(body.error());
  auto before = co_await load_before(bridge, audit, task_id, *query);
  if (!before) co_return http::error_response(before.error());
  Json call = Json::object();
  call["op"] = "update";
  call["task_id"] = task_id;
  call["payload"] = std::move(*body);
  call["board"] = board_value(*query);
  auto reply = co_await kanban::run_kanban_bridge(bridge, std::move(call));
  if (!reply) co_return bridge_failure_reply(std::move(reply.error()));
  auto task = task_from_json(*reply);
  if (!task) co_return decode_failure_reply(std::move(task.error()));
  if (audit != nullptr) kanban_task_audit_target(*audit, *before, *task, task_id);
  co_return task_reply(*task);
}

asio::awaitable<http::Reply> delete_task(kanban::KanbanBridge& bridge, http::Request& request) {
  const std::string task_id(request.param("task_id").value_or(""));
  auto query = http::read_query<http::TaskBoardQuery>(request);
  if (!query) co_return std::move(query.error());
  const audit::SecurityAuditContext* audit = request.extension<audit::SecurityAuditContext>();
  auto before = co_await load_before(bridge, audit, task_id, *query);
  if (!before) co_return http::error_response(before.error());
  Json call = Json::object();
  call["op"] = "delete";
  call["task_id"] = task_id;
  call["board"] = board_value(*query);
  // The reply ({"archived": ..., "id": ...}) is not examined: archived false
  // still counts as done.
  auto reply = co_await kanban::run_kanban_bridge(bridge, std::move(call));
  if (!reply) co_return bridge_failure_reply(std::move(reply.error()));
  if (audit != nullptr) kanban_task_audit_target(*audit, *before, std::nullopt, task_id);
  co_return http::empty_reply(204);
}

void register_task_routes(http::Router& router, std::shared_ptr<kanban::KanbanBridge> bridge) {
  http::RouteTraits traits;
  traits.in_owner_broker_set = true;
  const auto bind = http::route_binder(bridge);
  router.get("/api/tasks", bind(&list_tasks), traits);
  router.post("/api/tasks", bind(&create_task), traits);
  router.patch("/api/tasks/:task_id", bind(&update_task), traits);
  router.del("/api/tasks/:task_id", bind(&delete_task), traits);
}

}  // namespace ombrel::tasks
