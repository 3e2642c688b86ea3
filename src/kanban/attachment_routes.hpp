#pragma once

// The routes of the images attached to kanban tasks (kanban/attachments.hpp
// keeps them):
//
//   GET  /api/kanban/tasks/:task_id/attachments   the task's attachments
//   POST /api/kanban/tasks/:task_id/attachments   adds one
//
// Neither route asks the board whether the task exists.

#include <boost/asio/awaitable.hpp>

#include <filesystem>
#include <memory>

#include "core/time/clock.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "kanban/attachments.hpp"

namespace ombrel::kanban {

boost::asio::awaitable<http::Reply> list_kanban_task_attachments(std::shared_ptr<KanbanAttachmentStore> store,
                                                                 http::Request& request);
boost::asio::awaitable<http::Reply> add_kanban_task_attachment(std::shared_ptr<KanbanAttachmentStore> store,
                                                               http::Request& request);

// Both routes, over the attachments under `data_dir`, stamped by `clock`,
// their file work on `pool` (both outlive the routes).
void register_kanban_attachment_routes(http::Router& router, std::filesystem::path data_dir,
                                       const core::Clock& clock, core::BlockingPool& pool);

}  // namespace ombrel::kanban
