#include "fleet/inventory.hpp"

#include <algorithm>
#include <utility>

#include "fleet/service.hpp"
#include "http/error_status.hpp"
#include "tovrin/gateways/gateways.hpp"

namespace ombrel::fleet {

std::expected<std::optional<tovrin::FleetContext>, http::ApiError> validate_fleet_query(
    const std::optional<std::string>& gateway_id, const std::optional<std::string>& profile_name) {
  if (!gateway_id && !profile_name) return std::nullopt;
  if (!gateway_id || !profile_name) return std::unexpected(http::ApiError{400, std::string(kFleetPairRequired)});
  auto gateway = tovrin::validate_fleet_identifier(*gateway_id, "gateway id");
  if (!gateway) return std::unexpected(http::common_error_statuses.api_error(gateway.error()));
  auto profile = tovrin::validate_fleet_identifier(*profile_name, "profile name");
  if (!profile) return std::unexpected(http::common_error_statuses.api_error(profile.error()));
  return tovrin::FleetContext{std::move(*gateway), std::move(*profile)};
}

std::expected<void, http::ApiError> select_fleet_context(tovrin::FleetSnapshot& snapshot,
                                                         const std::optional<std::string>& gateway_id,
                                                         const std::optional<std::string>& profile_name) {
  auto pair = validate_fleet_query(gateway_id, profile_name);
  if (!pair) return std::unexpected(std::move(pair.error()));
  if (!*pair) return {};
  const auto& wanted = **pair;
  const auto row = std::find_if(snapshot.gateways.begin(), snapshot.gateways.end(),
                                [&](const auto& g) { return g.gateway_id == wanted.gateway_id; });
  if (row == snapshot.gateways.end()) return std::unexpected(http::ApiError{404, std::string(kFleetGatewayNotFound)});
  if (!row->reachable) return std::unexpected(http::ApiError{503, std::string(kFleetGatewayUnreachable)});
  const bool has_profile = std::any_of(row->profiles.begin(), row->profiles.end(),
                                       [&](const auto& p) { return p.profile_name == wanted.profile_name; });
  if (!has_profile) return std::unexpected(http::ApiError{404, std::string(kFleetProfileNotFound)});
  snapshot.effective_context = wanted;
  return {};
}

boost::asio::awaitable<void> withdraw_unreachable_flows(const tovrin::FleetSnapshot& snapshot,
                                                        const FleetOauthParts& oauth,
                                                        mcp::McpOauthSweepSettings sweep) {
  if (!oauth.flows) co_return;
  for (const auto& row : snapshot.gateways) {
    if (row.reachable) continue;
    auto taken = mcp::take_mcp_oauth_flows_for(*oauth.flows, row.gateway_id);
    if (taken.empty()) continue;
    co_await mcp::sweep_mcp_oauth_flows(oauth.http, oauth.directory, std::move(taken), sweep);
  }
}

boost::asio::awaitable<std::expected<tovrin::FleetSnapshot, http::ApiError>> get_fleet_inventory(
    const FleetService& service, http::GatewayProfileQuery query) {
  tovrin::FleetSnapshot snapshot = co_await service.probe_fleet();
  co_await withdraw_unreachable_flows(snapshot, service.oauth(), service.sweep_settings());
  if (auto selected = select_fleet_context(snapshot, query.gateway_id, query.profile_name); !selected) {
    co_return std::unexpected(std::move(selected.error()));
  }
  co_return snapshot;
}

}  // namespace ombrel::fleet
