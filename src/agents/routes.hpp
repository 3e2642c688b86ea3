#pragma once

// The agent, profile and group routes. Every one is also in the owner
// broker's route set, which serves relayed requests with these handlers.

#include "agents/context.hpp"
#include "http/routing/router.hpp"

namespace ombrel::agents {

void register_routes(http::Router& router, std::shared_ptr<const AgentRoutes> routes);

}  // namespace ombrel::agents
