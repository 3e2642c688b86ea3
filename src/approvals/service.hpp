#pragma once

// The approvals subsystem's service: the registry every tool-call approval
// of a chat run goes through, who may decide them, and the routes that list,
// stream and decide them. Built once at start-up, after the chat service
// whose runs record the decisions.

#include <memory>

#include "approvals/approvers.hpp"
#include "core/service_context.hpp"
#include "http/routing/route_sets.hpp"

namespace ombrel::auth {
struct AuthState;
}

namespace ombrel::runs {
class RunEventRecorder;
}

namespace ombrel::approvals {

struct Registry;

// Who may decide: the configured approver e-mails and whether the
// development bypass is on.
struct ApprovalsSettings {
  ApproverPolicy approvers;
};

// What the service works with besides the context: the registry (shared with
// the chat service, which asks through it), the same-origin guard's settings
// and where a decision is recorded as a run event (the chat service; none
// records nothing).
struct ApprovalsCollaborators {
  std::shared_ptr<Registry> registry;
  std::shared_ptr<auth::AuthState> auth;
  std::shared_ptr<runs::RunEventRecorder> run_events;
};

class ApprovalsService {
 public:
  // The context's clock times the streams and stamps the recorded
  // decisions; it must outlive the service.
  ApprovalsService(const core::ServiceContext& context, ApprovalsSettings settings,
                   ApprovalsCollaborators collaborators);

  const std::shared_ptr<Registry>& registry() const { return collaborators_.registry; }

  // The list, the event stream and the decision on the main router, each a
  // member of the owner broker's set.
  void register_routes(http::RouteSets& routes) const;

 private:
  core::Clock& clock_;
  core::BlockingPool& pool_;
  ApprovalsSettings settings_;
  ApprovalsCollaborators collaborators_;
};

}  // namespace ombrel::approvals
