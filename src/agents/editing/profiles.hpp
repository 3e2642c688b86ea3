#pragma once

// Creating and deleting an agent: the platform makes the change (its
// profile API when one is configured, its command line otherwise or when
// the API cannot be reached), lists its profiles through the same path, and
// only once the change shows there is the agent table refreshed. No store
// lock is held while the platform is called.

#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "agents/agent_list.hpp"
#include "tovrin/agents/profile_admin.hpp"

namespace ombrel::agents {

// "kivo", "main" and "default", after trimming and ASCII lower-casing.
bool is_protected_profile_id(std::string_view id);

// POST /api/agents and DELETE /api/agents/:agent_id with their inputs read.
boost::asio::awaitable<AgentListResult> create_agent_profile(const AgentRoutes& routes,
                                                             tovrin::CreateAgentProfilePayload payload);
boost::asio::awaitable<AgentListResult> delete_agent_profile(const AgentRoutes& routes, std::string agent_id);

}  // namespace ombrel::agents
