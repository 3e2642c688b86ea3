#include "kanban/attachment_routes.hpp"

#include <exception>
#include <string>
#include <utility>

#include "core/runtime/blocking.hpp"
#include "http/json_payload.hpp"
#include "kanban/route_errors.hpp"

namespace ombrel::kanban {

namespace asio = boost::asio;
namespace fs = std::filesystem;

asio::awaitable<http::Reply> list_kanban_task_attachments(std::shared_ptr<KanbanAttachmentStore> store,
                                                          http::Request& request) {
  std::string task_id(request.param("task_id").value_or(""));
  auto listed = co_await core::blocking(store->pool(), [store, task_id = std::move(task_id)] {
    return store->kanban_attachment_manifest_lock().with(
        [&] { return read_kanban_attachments(store->data_dir(), task_id); });
  });
  if (!listed) co_return http::error_response(500, kAttachmentLockUnavailable);
  if (!*listed) co_return kKanbanErrors.reply(listed->error());
  try {
    co_return http::json_reply(json::to_text(**listed));
  } catch (const std::exception& e) {
    co_return http::text_reply(500, e.what());
  }
}

asio::awaitable<http::Reply> add_kanban_task_attachment(std::shared_ptr<KanbanAttachmentStore> store,
                                                        http::Request& request) {
  std::string task_id(request.param("task_id").value_or(""));
  auto payload = http::read_json_payload<CreateKanbanTaskAttachmentPayload>(request);
  if (!payload) co_return std::move(payload.error());
  auto record = checked_attachment(std::move(*payload));
  if (!record) co_return kKanbanErrors.reply(record.error());
  auto added = co_await core::blocking(store->pool(), [store, task_id = std::move(task_id),
                                                       record = std::move(*record)]() mutable {
    return store->kanban_attachment_manifest_lock().with(
        [&] { return append_attachment(store->data_dir(), task_id, std::move(record), store->clock()); });
  });
  if (!added) co_return http::error_response(500, kAttachmentLockUnavailable);
  if (!*added) co_return kKanbanErrors.reply(added->error());
  try {
    co_return http::json_reply(json::to_text(**added));
  } catch (const std::exception& e) {
    co_return http::text_reply(500, e.what());
  }
}

void register_kanban_attachment_routes(http::Router& router, fs::path data_dir, const core::Clock& clock,
                                       core::BlockingPool& pool) {
  auto store = std::make_shared<KanbanAttachmentStore>(std::move(data_dir), clock, pool);
  http::RouteTraits traits;
  traits.in_owner_broker_set = true;
  router.get("/api/kanban/tasks/:task_id/attachments",
             [store](http::Request& request) { return list_kanban_task_attachments(store, request); }, traits);
  http::Router group;
  group.post("/api/kanban/tasks/:task_id/attachments",
             [store](http::Request& request) { return add_kanban_task_attachment(store, request); }, traits);
  group.body_limit(kAttachmentAddBodyLimit);
  router.merge(std::move(group));
}

}  // namespace ombrel::kanban
