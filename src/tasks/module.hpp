#pragma once

// The tasks module: task activity, the task routes, notes, rules and the
// activity feed, through the kanban bridge.

#include <memory>
#include <utility>

#include "http/module.hpp"
#include "tasks/service.hpp"

namespace ombrel::tasks {

inline http::ModuleOf<TasksService> tasks_module(const http::ModuleContext& context, TasksSettings settings,
                                                 store::StoreServicePtr store,
                                                 std::shared_ptr<kanban::KanbanBridge> bridge) {
  auto service = std::make_shared<TasksService>(context.service, std::move(settings), std::move(store),
                                                std::move(bridge));
  return {http::service_module("tasks", service), service};
}

}  // namespace ombrel::tasks
