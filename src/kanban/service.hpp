#pragma once

// The kanban subsystem's service: the bridge runner every kanban and task
// route reaches the platform's boards through, and the attachments kept
// beside the service's data. Built once at start-up.

#include <filesystem>
#include <memory>

#include "core/service_context.hpp"
#include "http/routing/route_sets.hpp"
#include "kanban/bridge/bridge.hpp"

namespace ombrel::kanban {

class KanbanService {
 public:
  // `attachments_dir` is the service's data folder (attachments go under its
  // kanban-attachments); the context's clock stamps them.
  KanbanService(const core::ServiceContext& context, KanbanSettings settings, std::filesystem::path attachments_dir);

  // Shared with the task routes, which run the same bridge.
  const std::shared_ptr<KanbanBridge>& bridge() const { return bridge_; }

  // The task, change, board and attachment routes on the main router.
  void register_routes(http::RouteSets& routes) const;

 private:
  core::ServiceContext context_;
  std::shared_ptr<KanbanBridge> bridge_;
  std::filesystem::path attachments_dir_;
};

}  // namespace ombrel::kanban
