#pragma once

// The kanban routes that change tasks through the bridge (bulk updates,
// reclaim, reassign) and the two that ask the platform's model to specify a
// task or a draft. Each reads the path, then the query, then the body, and
// checks nothing else before the bridge runs: the script decides.

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "json/codec.hpp"
#include "kanban/bridge/bridge.hpp"

namespace ombrel::kanban {

// The body of POST /api/kanban/tasks/bulk; other keys are ignored.
struct BulkKanbanTasksPayload {
  std::vector<std::string> ids;
  // One update payload for every id, passed on as received; null when absent.
  nlohmann::json updates;
  bool archive = false;
};

boost::asio::awaitable<http::Reply> bulk_update_kanban_tasks(std::shared_ptr<KanbanBridge> bridge,
                                                             http::Request& request);
boost::asio::awaitable<http::Reply> reclaim_kanban_task(std::shared_ptr<KanbanBridge> bridge, http::Request& request);
boost::asio::awaitable<http::Reply> reassign_kanban_task(std::shared_ptr<KanbanBridge> bridge,
                                                         http::Request& request);
boost::asio::awaitable<http::Reply> specify_kanban_task(std::shared_ptr<KanbanBridge> bridge, http::Request& request);
boost::asio::awaitable<http::Reply> specify_kanban_draft(std::shared_ptr<KanbanBridge> bridge,
                                                         http::Request& request);

// POST /api/kanban/tasks/bulk, /api/kanban/tasks/:task_id/{reclaim,reassign,specify}
// and /api/kanban/specify-draft; every one is also in the owner broker's set.
void register_kanban_change_routes(http::Router& router, std::shared_ptr<KanbanBridge> bridge);

}  // namespace ombrel::kanban

OMBREL_JSON_DECLARE_CODEC(ombrel::kanban::BulkKanbanTasksPayload);
