#include "agents/editing/profiles.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "core/text/text.hpp"
#include "http/error_status.hpp"

namespace ombrel::agents {

namespace asio = boost::asio;

namespace {

using Inventory = std::vector<tovrin::ProfileInventoryEntry>;
using InventoryResult = tovrin::ProfileResult<Inventory>;

bool inventory_lists(const Inventory& inventory, std::string_view name) {
  return std::any_of(inventory.begin(), inventory.end(), [&](const auto& entry) { return entry.name == name; });
}

// Makes the change through the API, falling back to the command line when
// the API is not there, and lists the profiles through the path that made
// it.
template <class ViaApi, class ViaCli>
asio::awaitable<InventoryResult> change_and_list(tovrin::ProfileAdmin& admin, ViaApi via_api, ViaCli via_cli) {
  if (admin.has_profile_api()) {
    auto changed = co_await via_api();
    if (changed) co_return co_await admin.list_profiles_via_api();
    if (changed.error().definitive) co_return std::unexpected(std::move(changed.error()));
  }
  auto changed = co_await via_cli();
  if (!changed) co_return std::unexpected(std::move(changed.error()));
  co_return co_await admin.list_profiles_via_cli();
}

std::unexpected<core::Error> mapped(tovrin::ProfileAdminError error) {
  return std::unexpected(tovrin::map_profile_api_error(std::move(error.message)));
}

}  // namespace

std::shared_ptr<tovrin::ProfileApiClient> request_profile_client(const AgentRoutes& routes) {
  auto client = std::make_shared<tovrin::ProfileApiClient>(
      *routes.pool, tovrin::ProfileApiTarget{routes.settings.profile_cli, routes.settings.profile_api_url});
  const double scale = routes.duration_scale > 0 && routes.duration_scale <= 1 ? routes.duration_scale : 1.0;
  client->request_timeout = std::max(std::chrono::milliseconds(1),
                                     std::chrono::duration_cast<std::chrono::milliseconds>(client->request_timeout * scale));
  client->cli_deadline = std::chrono::duration_cast<std::chrono::steady_clock::duration>(client->cli_deadline * scale);
  return client;
}

bool is_protected_profile_id(std::string_view id) {
  const std::string key = core::ascii_lower(core::trim(id));
  return key == "kivo" || key == "main" || key == "default";
}

asio::awaitable<AgentListResult> create_agent_profile(const AgentRoutes& routes,
                                                      tovrin::CreateAgentProfilePayload payload) {
  const std::string expected = core::ascii_lower(core::trim(payload.name));
  auto client = request_profile_client(routes);
  auto id = tovrin::validate_profile_id(payload.name);
  if (!id) co_return mapped(std::move(id.error()));
  std::optional<std::string> source;
  if (payload.clone_from && !core::trim(*payload.clone_from).empty()) {
    auto checked = tovrin::validate_profile_id(*payload.clone_from);
    if (!checked) co_return mapped(std::move(checked.error()));
    source = std::move(*checked);
  }
  const tovrin::CreateAgentProfilePayload request{*id, source};
  auto inventory = co_await change_and_list(
      *client, [&] { return client->create_profile_via_api(request); },
      [&] { return client->create_profile_via_cli(request); });
  if (!inventory) co_return mapped(std::move(inventory.error()));
  if (!inventory_lists(*inventory, expected)) {
    co_return std::unexpected(core::Error{
        fmt::format("Tovrin profile create completed but canonical inventory did not contain '{}'", expected),
        core::ErrorCode::upstream});
  }
  co_return co_await refresh_agents_after_profile_change(routes, std::move(*inventory));
}

asio::awaitable<AgentListResult> delete_agent_profile(const AgentRoutes& routes, std::string agent_id) {
  const std::string expected = core::ascii_lower(core::trim(agent_id));
  auto client = request_profile_client(routes);
  auto id = tovrin::validate_profile_id(agent_id);
  if (!id) co_return mapped(std::move(id.error()));
  if (is_protected_profile_id(*id)) {
    co_return mapped({fmt::format("Profile '{}' cannot be deleted because default/Kivo is protected", *id), true});
  }
  auto inventory = co_await change_and_list(
      *client, [&] { return client->delete_profile_via_api(*id); }, [&] { return client->delete_profile_via_cli(*id); });
  if (!inventory) co_return mapped(std::move(inventory.error()));
  if (inventory_lists(*inventory, expected)) {
    co_return std::unexpected(core::Error{
        fmt::format("Tovrin profile delete completed but canonical inventory still contained '{}'", expected),
        core::ErrorCode::upstream});
  }
  co_return co_await refresh_agents_after_profile_change(routes, std::move(*inventory));
}

}  // namespace ombrel::agents
