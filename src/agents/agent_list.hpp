#pragma once

// The agent list: GET /api/agents (the default agent refreshed, the
// profiles scanned on an empty installation only), POST
// /api/agents/discover (a fresh scan) and the refresh after a profile was
// created or deleted. The platform's files are read before the store lock
// is taken and applied under it (tovrin/agents/agent_registry.hpp); the avatar
// files of the reply are read after it is released.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <string_view>
#include <vector>

#include "agents/context.hpp"
#include "core/error.hpp"
#include "records/platform/agents.hpp"
#include "store/handle.hpp"
#include "tovrin/agents/profile_admin.hpp"

namespace ombrel::agents {

using AgentList = std::vector<records::AgentStatus>;
using AgentListResult = core::Result<AgentList>;

// Copies of every record of the agent table; under the store lock.
AgentList copy_agent_table(const store::AppStore& app);

// The reply's list from copies of the table, with no lock held: each
// agent's avatar file (when it has one) replaces its avatar, then the list
// is ordered by the full Unicode lower-casing of `name`, then by `id` byte
// by byte. The avatar files' data URLs come from `files` while the files are
// unchanged.
AgentList sorted_agent_list(AgentList copies, std::string_view avatars_dir, tovrin::AgentFileCache* files = nullptr);

boost::asio::awaitable<AgentListResult> list_agents(const AgentRoutes& routes);
boost::asio::awaitable<AgentListResult> discover_agents(const AgentRoutes& routes);
// A scan, then the table brought in line with `inventory` (agents whose
// profile is gone leave the table and every group), then a save.
boost::asio::awaitable<AgentListResult> refresh_agents_after_profile_change(
    const AgentRoutes& routes, std::vector<tovrin::ProfileInventoryEntry> inventory);

}  // namespace ombrel::agents
