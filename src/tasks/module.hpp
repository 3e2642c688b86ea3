#pragma once

// The tasks module: task activity, the task routes, notes, rules and the
// activity feed, through the kanban bridge.

#include <memory>

#include "http/module.hpp"
#include "tasks/service.hpp"

namespace ombrel::tasks {

http::ModuleOf<TasksService> tasks_module(const http::ModuleContext& context, TasksSettings settings, store::StoreServicePtr store,
                                          std::shared_ptr<kanban::KanbanBridge> bridge);

}  // namespace ombrel::tasks
