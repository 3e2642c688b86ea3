#include "fleet/updates/update_observability.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "core/runtime/blocking.hpp"
#include "core/time/clock.hpp"
#include "core/stable_sort.hpp"
#include "fleet/updates/update_status.hpp"
#include "fleet/inventory.hpp"
#include "fleet/service.hpp"
#include "http/client/loopback.hpp"
#include "tovrin/gateways/gateways.hpp"

namespace ombrel::fleet {

namespace asio = boost::asio;
using records::UpdateObservabilityRow;

namespace {

std::vector<std::string> selected_profiles(const tovrin::FleetGatewayRow& row,
                                           const std::optional<tovrin::FleetContext>& selection) {
  std::vector<std::string> names;
  if (selection && row.gateway_id != selection->gateway_id) return names;
  for (const auto& profile : row.profiles) {
    if (!selection || profile.profile_name == selection->profile_name) names.push_back(profile.profile_name);
  }
  return names;
}

// 404 when the pair names no gateway row, or no profile of that row.
core::Result<void> find_selection(const tovrin::FleetSnapshot& snapshot, const tovrin::FleetContext& wanted) {
  const auto row = std::find_if(snapshot.gateways.begin(), snapshot.gateways.end(),
                                [&](const auto& g) { return g.gateway_id == wanted.gateway_id; });
  if (row == snapshot.gateways.end())
    return std::unexpected(core::Error{std::string(kFleetGatewayNotFound), core::ErrorCode::not_found});
  const bool has_profile = std::any_of(row->profiles.begin(), row->profiles.end(),
                                       [&](const auto& p) { return p.profile_name == wanted.profile_name; });
  if (!has_profile) return std::unexpected(core::Error{std::string(kFleetProfileNotFound), core::ErrorCode::not_found});
  return {};
}

// Every target's fetches at once; rows concatenated in target order.
asio::awaitable<std::vector<UpdateObservabilityRow>> fetch_all(std::vector<UpdateTarget> targets,
                                                               std::optional<std::string> token,
                                                               const UpdateReadClient& client,
                                                               core::DateTime observed_at) {
  std::vector<UpdateObservabilityRow> rows;
  if (targets.empty()) co_return rows;
  auto executor = co_await asio::this_coro::executor;
  using Op = decltype(asio::co_spawn(executor, fetch_update_observability({}, {}, client, observed_at), asio::deferred));
  std::vector<Op> ops;
  ops.reserve(targets.size());
  for (const UpdateTarget& target : targets) {
    const bool local = target.kind == records::GatewayKind::local;
    ops.push_back(asio::co_spawn(
        executor, fetch_update_observability(target, local ? token : std::nullopt, client, observed_at),
        asio::deferred));
  }
  auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                      .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  for (std::size_t i = 0; i < results.size(); ++i) {
    // A fetch never throws; should one fail anyway, its gateway still gets
    // its rows, with every source unreachable.
    if (errors[i]) {
      const auto none = UpdateFetchOutcome::of(UpdateFetchOutcome::Kind::unreachable);
      results[i] = build_update_status(targets[i], none, none, none, observed_at);
    }
    std::move(results[i].begin(), results[i].end(), std::back_inserter(rows));
  }
  co_return rows;
}

}  // namespace

std::optional<std::string> update_token_for_dashboard(const UpdateObservabilitySettings& settings) {
  if (!settings.read_token) return std::nullopt;
  const std::string_view url = settings.local_dashboard_url;
  if (http::credential_may_go_to(url)) return settings.read_token;
  return std::nullopt;
}

void warn_if_update_token_withheld(const UpdateObservabilitySettings& settings, const core::DiagOutput& diag) {
  if (!settings.read_token || update_token_for_dashboard(settings)) return;
  diag.line(std::string("[WARN] component=fleet-update-observability variable=") + kUpdateReadTokenVariable +
            " reason=\"the local dashboard URL is plain http to another host; the token is not sent\"");
}

std::vector<UpdateTarget> build_update_targets(const tovrin::FleetSnapshot& snapshot,
                                               const tovrin::GatewayRegistry& registry,
                                               const std::optional<tovrin::FleetContext>& selection,
                                               const std::string& local_base_url, const std::string& agent_home) {
  std::map<std::string_view, const tovrin::FleetGateway*> by_id;
  for (const auto& g : registry.gateways) by_id.insert_or_assign(g.id, &g);
  std::vector<UpdateTarget> targets;
  for (const auto& row : snapshot.gateways) {
    std::vector<std::string> names = selected_profiles(row, selection);
    if (names.empty()) continue;
    UpdateTarget t;
    t.gateway_id = row.gateway_id;
    t.gateway_label = row.label;
    t.profile_names = std::move(names);
    t.reachable = row.reachable;
    t.kind = row.kind;
    if (row.kind == records::GatewayKind::local) {
      t.base_url = local_base_url;
      t.agent_home = agent_home;
    } else if (const auto entry = by_id.find(row.gateway_id); entry != by_id.end()) {
      t.base_url = entry->second->url;
    }
    targets.push_back(std::move(t));
  }
  return targets;
}

void order_update_rows(std::vector<UpdateObservabilityRow>& rows) {
  const auto key = [](const UpdateObservabilityRow& r) {
    return std::pair<std::string_view, std::string_view>(r.gateway_id, r.profile_name);
  };
  // std::string_view compares as unsigned bytes, a prefix first.
  core::stable_sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  rows.erase(std::unique(rows.begin(), rows.end(), [&](const auto& a, const auto& b) { return key(a) == key(b); }),
             rows.end());
}

asio::awaitable<core::Result<records::UpdateObservabilityResponse>> get_fleet_update_observability(
    const FleetService& service, http::GatewayProfileQuery query) {
  // The fan-out comes first: every answer, a refusal included, follows it.
  const tovrin::FleetSnapshot snapshot = co_await service.probe_fleet();
  const tovrin::GatewaySources sources = service.gateway_sources();
  const tovrin::GatewayRegistry registry = co_await core::blocking(
      service.context().blocking, [path = sources.registry_path] { return tovrin::load_gateway_registry(path); });
  auto selection = validate_fleet_query(query.gateway_id, query.profile_name);
  if (!selection) co_return std::unexpected(std::move(selection.error()));
  if (*selection) {
    if (auto found = find_selection(snapshot, **selection); !found) co_return std::unexpected(std::move(found.error()));
  }
  const UpdateObservabilitySettings& settings = service.update_settings();
  std::vector<UpdateTarget> targets =
      build_update_targets(snapshot, registry, *selection, settings.local_dashboard_url, sources.layout->agent_home());
  const auto observed_at = core::DateTime::from_time_point(service.context().clock.wall_now());
  const UpdateReadClient client = make_update_read_client(service.context().blocking, service.context().files);
  records::UpdateObservabilityResponse reply;
  reply.rows = co_await fetch_all(std::move(targets), update_token_for_dashboard(settings), client, observed_at);
  order_update_rows(reply.rows);
  reply.observed_at = core::format_time_text(observed_at);
  co_return reply;
}

}  // namespace ombrel::fleet
