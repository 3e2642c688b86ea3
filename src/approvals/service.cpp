#include "approvals/service.hpp"

#include <utility>

#include "approvals/routes.hpp"

namespace ombrel::approvals {

ApprovalsService::ApprovalsService(const core::ServiceContext& context, ApprovalsSettings settings,
                                   ApprovalsCollaborators collaborators)
    : clock_(context.clock), pool_(context.blocking), settings_(std::move(settings)), collaborators_(std::move(collaborators)) {}

void ApprovalsService::register_routes(http::RouteSets& routes) const {
  ApprovalRoutes approval_routes;
  approval_routes.registry = collaborators_.registry;
  approval_routes.approvers = settings_.approvers;
  approval_routes.auth = collaborators_.auth;
  approval_routes.run_events = collaborators_.run_events;
  approval_routes.clock = &clock_;
  approval_routes.pool = &pool_;
  approvals::register_routes(routes.main, std::move(approval_routes));
}

}  // namespace ombrel::approvals
