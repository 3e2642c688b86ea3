#include "tasks/service.hpp"

#include "store/app_store.hpp"
#include "tasks/activity/activity_audit.hpp"
#include "tasks/activity/activity_feed.hpp"
#include "tasks/activity/activity_routes.hpp"
#include "tasks/notes.hpp"
#include "tasks/rules.hpp"
#include "tasks/task_routes.hpp"

namespace ombrel::tasks {

TasksService::TasksService(const core::ServiceContext& context, TasksSettings settings, store::StoreServicePtr store,
                           std::shared_ptr<kanban::KanbanBridge> bridge)
    : context_(context), settings_(std::move(settings)), store_(std::move(store)), bridge_(std::move(bridge)) {}

void TasksService::register_routes(http::RouteSets& routes) const {
  http::Router& main = routes.main;
  register_activity_routes(main, {store_, settings_.activity_token, &context_.clock});
  if (bridge_) register_task_routes(main, bridge_);
  register_note_routes(main, {store_, &context_.clock});
  register_rule_routes(main, {store_, settings_.home, &context_.clock, &context_.blocking});
  register_activity_feed_routes(main, store_->store());
  register_activity_audit_routes(main, settings_.home, context_);
}

}  // namespace ombrel::tasks
