#pragma once

// GET /api/fleet/update-observability: for every profile of every gateway
// the fan-out shows (or one gateway/profile pair), what the gateway says
// about updates, as one row each inside a read-only envelope. The route
// only reads evidence: three small documents per gateway, fetched within
// their bounds, validated, and turned into rows; nothing is downloaded,
// applied or followed.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/service_context.hpp"
#include "fleet/updates/update_client.hpp"
#include "http/url/query_records.hpp"
#include "core/error.hpp"
#include "records/fleet.hpp"
#include "tovrin/gateways/gateway_probe_helpers.hpp"

namespace ombrel::fleet {

class FleetService;

// What the route is given at start-up.
struct UpdateObservabilitySettings {
  // This device's gateway (resolve_local_dashboard_url).
  std::string local_dashboard_url{tovrin::kDefaultLocalDashboardUrl};
  // load_update_read_token's value, sent only to this device's gateway.
  std::optional<std::string> read_token;
};

// The token as this device's gateway receives it: only over https or to a
// loopback host, so it never crosses a network in clear text.
std::optional<std::string> update_token_for_dashboard(const UpdateObservabilitySettings& settings);

// One [WARN] line naming the variable (never its value) when a token is
// configured but the dashboard URL keeps it from being sent.
void warn_if_update_token_withheld(const UpdateObservabilitySettings& settings, const core::DiagOutput& diag);

// The targets of one request, in snapshot order: a gateway with no
// selected profile has none. `selection` is a checked pair or none (all).
std::vector<UpdateTarget> build_update_targets(const tovrin::FleetSnapshot& snapshot,
                                               const tovrin::GatewayRegistry& registry,
                                               const std::optional<tovrin::FleetContext>& selection,
                                               const std::string& local_base_url, const std::string& agent_home);

// By gateway_id, then profile_name (bytes, unsigned), keeping the first of
// rows naming the same pair.
void order_update_rows(std::vector<records::UpdateObservabilityRow>& rows);

boost::asio::awaitable<core::Result<records::UpdateObservabilityResponse>> get_fleet_update_observability(
    const FleetService& service, http::GatewayProfileQuery query);

}  // namespace ombrel::fleet
