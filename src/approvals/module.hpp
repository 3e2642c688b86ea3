#pragma once

// The approvals module: the registry every tool-call approval goes through
// (the chat service asks through it), who may decide, and the routes.

#include <memory>

#include "approvals/service.hpp"
#include "http/module.hpp"

namespace ombrel::runs {
class RunsService;
}

namespace ombrel::approvals {

// Decisions are recorded as run events through `runs`.
http::ModuleOf<ApprovalsService> approvals_module(const http::ModuleContext& context, ApprovalsSettings settings,
                                                  std::shared_ptr<auth::AuthState> auth,
                                                  std::shared_ptr<runs::RunsService> runs);

}  // namespace ombrel::approvals
