#include "kanban/service.hpp"

#include "kanban/attachment_routes.hpp"
#include "kanban/board_routes.hpp"
#include "kanban/change_routes.hpp"
#include "kanban/task_routes.hpp"

namespace ombrel::kanban {

KanbanService::KanbanService(const core::ServiceContext& context, KanbanSettings settings,
                             std::filesystem::path attachments_dir)
    : context_(context),
      bridge_(std::make_shared<KanbanBridge>(std::move(settings))),
      attachments_dir_(std::move(attachments_dir)) {}

void KanbanService::register_routes(http::RouteSets& routes) const {
  register_kanban_task_routes(routes.main, bridge_);
  register_kanban_change_routes(routes.main, bridge_);
  register_kanban_board_routes(routes.main, bridge_);
  register_kanban_attachment_routes(routes.main, attachments_dir_, context_.clock, context_.blocking);
}

}  // namespace ombrel::kanban
