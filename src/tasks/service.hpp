#pragma once

// The tasks subsystem's service: the task activity the bridge reports, the
// task routes over the kanban bridge, notes, rules, the activity feed and
// the activity audit. Built once at start-up.

#include <memory>
#include <optional>
#include <string>

#include "core/service_context.hpp"
#include "http/routing/route_sets.hpp"
#include "kanban/bridge/bridge.hpp"
#include "store/handle.hpp"
#include "store/service.hpp"

namespace ombrel::tasks {

struct TasksSettings {
  // OMBREL_TASK_ACTIVITY_TOKEN as read at start-up (trimmed; none when unset
  // or blank).
  std::optional<std::string> activity_token;
  // The user's home directory: RULES.md and the activity audit are under it.
  std::string home;
};

class TasksService {
 public:
  // Without a bridge the task routes are absent.
  TasksService(const core::ServiceContext& context, TasksSettings settings, store::StoreServicePtr store,
               std::shared_ptr<kanban::KanbanBridge> bridge);

  void register_routes(http::RouteSets& routes) const;

 private:
  core::ServiceContext context_;
  TasksSettings settings_;
  store::StoreServicePtr store_;
  std::shared_ptr<kanban::KanbanBridge> bridge_;
};

}  // namespace ombrel::tasks
