#pragma once

// Agent groups: named, coloured sets of agents. An agent's membership is
// kept on both sides, in its own `group_id` and in the group's `agent_ids`.
// Every change is committed with a deferred save, so it reaches store.json
// without the route waiting for the disk.

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/context.hpp"
#include "core/error.hpp"
#include "json/codec.hpp"
#include "records/platform/agents.hpp"

namespace ombrel::agents {

struct CreateGroupPayload {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> color;
};

// Absent or null leaves a field as it is.
struct UpdateGroupPayload {
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> color;
};

// No group_id (or null) takes the agent out of every group.
struct SetAgentGroupPayload {
  std::string agent_id;
  std::optional<std::string> group_id;
};

template <class T>
using GroupResult = core::Result<T>;

// Every group, in table order, as the JSON text of the reply: written once
// per version of the group table and shared by every request that finds the
// table at that version.
boost::asio::awaitable<std::shared_ptr<const std::string>> list_agent_groups(const AgentRoutes& routes);
boost::asio::awaitable<records::AgentGroup> create_agent_group(const AgentRoutes& routes, CreateGroupPayload payload);
boost::asio::awaitable<GroupResult<records::AgentGroup>> update_agent_group(const AgentRoutes& routes,
                                                                           std::string group_id,
                                                                           UpdateGroupPayload payload);
// Agents naming the group lose their group_id even when the group is gone.
boost::asio::awaitable<GroupResult<void>> delete_agent_group(const AgentRoutes& routes, std::string group_id);
// The agent is looked up first: an unknown agent changes no group.
boost::asio::awaitable<GroupResult<records::AgentStatus>> set_agent_group(const AgentRoutes& routes,
                                                                         SetAgentGroupPayload payload);

}  // namespace ombrel::agents

OMBREL_JSON_DECLARE_CODEC(ombrel::agents::CreateGroupPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::agents::UpdateGroupPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::agents::SetAgentGroupPayload);
