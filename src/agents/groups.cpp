#include "agents/groups.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/crypto/crypto.hpp"
#include "json/record.hpp"
#include "store/app_store.hpp"
#include "store/commit.hpp"

namespace ombrel::agents {

namespace asio = boost::asio;

namespace {

inline constexpr std::string_view kGroupsReason = "agent groups";

core::DateTime utc_now(const core::Clock& clock) {
  return core::DateTime::from_time_point(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now()));
}

core::Error group_not_found(std::string_view id) {
  return {fmt::format("Group not found: {}", id), core::ErrorCode::not_found};
}

}  // namespace

asio::awaitable<std::shared_ptr<const std::string>> list_agent_groups(const AgentRoutes& routes) {
  std::vector<records::AgentGroup> copies;
  records::AgentGroupMap::Version version;
  {
    auto locked = co_await routes.store->store()->read();
    const records::AgentGroupMap& groups = locked->groups;
    version = groups.version();
    if (auto text = routes.group_list->find(version)) co_return text;
    copies.reserve(groups.size());
    for (const auto& [id, group] : groups) copies.push_back(group);
  }
  auto text = std::make_shared<const std::string>(json::to_text(copies));
  routes.group_list->keep(std::move(version), text);
  co_return text;
}

asio::awaitable<records::AgentGroup> create_agent_group(const AgentRoutes& routes, CreateGroupPayload payload) {
  auto committed = co_await routes.store->commit(
      [&](store::AppStore& app) {
        records::AgentGroup group;
        group.id = core::uuid_v4();
        group.name = std::move(payload.name);
        group.description = std::move(payload.description);
        group.color = std::move(payload.color);
        group.created_at = utc_now(*routes.clock);
        group.updated_at = group.created_at;
        app.groups.insert_or_assign(group.id, group);
        return group;
      },
      store::Durability::deferred, kGroupsReason);
  co_return std::move(committed.value);
}

asio::awaitable<GroupResult<records::AgentGroup>> update_agent_group(const AgentRoutes& routes, std::string group_id,
                                                                    UpdateGroupPayload payload) {
  auto committed = co_await routes.store->commit(
      [&](store::AppStore& app) -> store::Mutated<GroupResult<records::AgentGroup>> {
        auto found = app.groups.find(group_id);
        if (found == app.groups.end()) return store::unchanged(GroupResult<records::AgentGroup>(std::unexpected(group_not_found(group_id))));
        records::AgentGroup& group = found->second;
        if (payload.name) group.name = std::move(*payload.name);
        if (payload.description) group.description = std::move(payload.description);
        if (payload.color) group.color = std::move(payload.color);
        group.updated_at = utc_now(*routes.clock);
        return {group, true};
      },
      store::Durability::deferred, kGroupsReason);
  co_return std::move(committed.value);
}

asio::awaitable<GroupResult<void>> delete_agent_group(const AgentRoutes& routes, std::string group_id) {
  auto committed = co_await routes.store->commit(
      [&](store::AppStore& app) -> store::Mutated<bool> {
        bool changed = false;
        for (auto& [id, agent] : app.agents) {
          if (agent.group_id == group_id) {
            agent.group_id.reset();
            changed = true;
          }
        }
        const bool removed = app.groups.erase(group_id) > 0;
        return {removed, changed || removed};
      },
      store::Durability::deferred, kGroupsReason);
  if (!committed.value) co_return std::unexpected(group_not_found(group_id));
  co_return GroupResult<void>{};
}

asio::awaitable<GroupResult<records::AgentStatus>> set_agent_group(const AgentRoutes& routes,
                                                                  SetAgentGroupPayload payload) {
  using Result = GroupResult<records::AgentStatus>;
  auto committed = co_await routes.store->commit(
      [&](store::AppStore& app) -> store::Mutated<Result> {
        auto agent = app.agents.find(payload.agent_id);
        if (agent == app.agents.end()) {
          return store::unchanged(Result(std::unexpected(
              core::Error{fmt::format("Agent not found: {}", payload.agent_id), core::ErrorCode::not_found})));
        }
        if (agent->second.group_id) {
          if (auto old = app.groups.find(*agent->second.group_id); old != app.groups.end()) {
            std::erase(old->second.agent_ids, payload.agent_id);
          }
        }
        if (payload.group_id) {
          if (auto joined = app.groups.find(*payload.group_id); joined != app.groups.end()) {
            auto& ids = joined->second.agent_ids;
            if (std::find(ids.begin(), ids.end(), payload.agent_id) == ids.end()) ids.push_back(payload.agent_id);
          }
        }
        agent->second.group_id = payload.group_id;
        return {Result(agent->second), true};
      },
      store::Durability::deferred, kGroupsReason);
  co_return std::move(committed.value);
}

}  // namespace ombrel::agents

// The field tables: only this file instantiates their codecs.
template <>
struct ombrel::json::Record<ombrel::agents::CreateGroupPayload> {
  using T = ombrel::agents::CreateGroupPayload;
  static constexpr std::string_view name = "CreateGroupPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"),
      field<&T::description>("description").or_default(),
      field<&T::color>("color").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::agents::CreateGroupPayload);

template <>
struct ombrel::json::Record<ombrel::agents::UpdateGroupPayload> {
  using T = ombrel::agents::UpdateGroupPayload;
  static constexpr std::string_view name = "UpdateGroupPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name").or_default(),
      field<&T::description>("description").or_default(),
      field<&T::color>("color").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::agents::UpdateGroupPayload);

template <>
struct ombrel::json::Record<ombrel::agents::SetAgentGroupPayload> {
  using T = ombrel::agents::SetAgentGroupPayload;
  static constexpr std::string_view name = "SetAgentGroupPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::agent_id>("agent_id"),
      field<&T::group_id>("group_id").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::agents::SetAgentGroupPayload);
