#include "agents/agent_list.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/runtime/blocking.hpp"
#include "core/text/unicode.hpp"
#include "json/codec.hpp"
#include "store/app_store.hpp"
#include "store/commit.hpp"
#include "tovrin/agents/agent_registry.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::agents {

namespace asio = boost::asio;

namespace {

inline constexpr std::string_view kDefaultAgent = "kivo";

// Once load_default_agent has run, the table holds only the default agent:
// the first population of an installation. "main" is the default agent's
// legacy id, which that call drops.
bool holds_only_default_agent(const store::AppStore& app) {
  return std::all_of(app.agents.begin(), app.agents.end(),
                     [](const auto& entry) { return entry.first == kDefaultAgent || entry.first == "main"; });
}

// The scan read and its records built, with no lock held: the write lock
// then only merges what the stored records keep and swaps.
asio::awaitable<tovrin::PreparedAgentRegistry> read_registry(const AgentRoutes& routes) {
  co_return co_await core::blocking(
      *routes.pool, [layout = routes.layout, avatars = tovrin::agent_avatars_dir(routes.data_dir), clock = routes.clock,
                     files = routes.files] {
        return tovrin::prepare_agent_registry(tovrin::read_agent_registry_files(*layout, avatars, files.get()), *clock);
      });
}

asio::awaitable<AgentListResult> finish_list(const AgentRoutes& routes, AgentList copies) {
  co_return co_await core::blocking(
      *routes.pool,
      [copies = std::move(copies), avatars = tovrin::agent_avatars_dir(routes.data_dir),
       files = routes.files]() mutable { return sorted_agent_list(std::move(copies), avatars, files.get()); });
}

std::unexpected<core::Error> save_failure(const core::Error& error) {
  return std::unexpected(core::Error{error.message, core::ErrorCode::unspecified});
}

}  // namespace

AgentList copy_agent_table(const store::AppStore& app) {
  AgentList out;
  out.reserve(app.agents.size());
  for (const auto& [id, agent] : app.agents) out.push_back(agent);
  return out;
}

AgentList sorted_agent_list(AgentList copies, std::string_view avatars_dir, tovrin::AgentFileCache* files) {
  std::vector<std::string> keys;
  keys.reserve(copies.size());
  for (auto& agent : copies) {
    if (auto avatar = tovrin::load_agent_avatar(avatars_dir, agent.id, files)) agent.avatar = std::move(*avatar);
    keys.push_back(core::to_lower_full(agent.name));
  }
  // The records are large: their positions are sorted, and each is moved once.
  std::vector<std::size_t> order(copies.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // std::string compares bytes (as unsigned char through char_traits).
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (keys[a] != keys[b]) return keys[a] < keys[b];
    return copies[a].id < copies[b].id;
  });
  AgentList out;
  out.reserve(copies.size());
  for (std::size_t i : order) out.push_back(std::move(copies[i]));
  return out;
}

asio::awaitable<AgentListResult> list_agents(const AgentRoutes& routes) {
  const tovrin::DefaultAgentFiles defaults =
      co_await core::blocking(*routes.pool, [layout = routes.layout, files = routes.files] {
        return tovrin::read_default_agent_files(*layout, files.get());
      });
  // The profiles are read only for a first population, found under the lock;
  // then the lock is let go, the files read, and the check made again.
  std::optional<tovrin::PreparedAgentRegistry> scan;
  for (;;) {
    auto committed = co_await routes.store->commit(
        [&](store::AppStore& app) -> store::Mutated<std::optional<AgentList>> {
          const bool first = holds_only_default_agent(app);
          if (first && !scan) return store::unchanged(std::optional<AgentList>{});
          bool changed = false;
          if (first) {
            tovrin::apply_agent_registry(app, *scan, *routes.clock);
            changed = true;
          } else {
            changed = tovrin::load_default_agent(app, defaults, *routes.clock);
          }
          return {copy_agent_table(app), changed};
        },
        store::Durability::sync);
    if (!committed.value) {
      scan = co_await read_registry(routes);
      continue;
    }
    if (!committed.saved) co_return save_failure(committed.saved.error());
    co_return co_await finish_list(routes, std::move(*committed.value));
  }
}

asio::awaitable<AgentListResult> discover_agents(const AgentRoutes& routes) {
  tovrin::PreparedAgentRegistry scan = co_await read_registry(routes);
  auto committed = co_await routes.store->commit(
      [&](store::AppStore& app) {
        tovrin::apply_agent_registry(app, scan, *routes.clock);
        return copy_agent_table(app);
      },
      store::Durability::sync);
  if (!committed.saved) co_return save_failure(committed.saved.error());
  co_return co_await finish_list(routes, std::move(committed.value));
}

asio::awaitable<AgentListResult> refresh_agents_after_profile_change(
    const AgentRoutes& routes, std::vector<tovrin::ProfileInventoryEntry> inventory) {
  tovrin::PreparedAgentRegistry scan = co_await read_registry(routes);
  std::vector<std::string> profile_dirs;
  profile_dirs.reserve(scan.profiles.size());
  for (const auto& p : scan.profiles) profile_dirs.push_back(p.record.id);
  auto committed = co_await routes.store->commit(
      [&](store::AppStore& app) {
        tovrin::apply_agent_registry(app, scan, *routes.clock);
        tovrin::sync_agents_with_profiles(app, inventory, profile_dirs, *routes.clock);
        return copy_agent_table(app);
      },
      store::Durability::sync);
  if (!committed.saved) co_return save_failure(committed.saved.error());
  co_return co_await finish_list(routes, std::move(committed.value));
}

}  // namespace ombrel::agents
