#include "approvals/module.hpp"

#include <utility>

#include "approvals/registry.hpp"
#include "runs/service.hpp"

namespace ombrel::approvals {

http::ModuleOf<ApprovalsService> approvals_module(const http::ModuleContext& context, ApprovalsSettings settings,
                                                  std::shared_ptr<auth::AuthState> auth,
                                                  std::shared_ptr<runs::RunsService> runs) {
  auto service = std::make_shared<ApprovalsService>(
      context.service, std::move(settings),
      ApprovalsCollaborators{std::make_shared<Registry>(context.service.clock), std::move(auth), std::move(runs)});
  return {http::service_module("approvals", service), service};
}

}  // namespace ombrel::approvals
