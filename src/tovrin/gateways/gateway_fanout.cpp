#include "tovrin/gateways/gateway_fanout.hpp"

#include "core/text/text.hpp"
#include "core/time/time.hpp"
#include "http/client/client.hpp"
#include "core/runtime/blocking.hpp"
#include "tovrin/discovery.hpp"
#include "store/paths.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace ombrel::tovrin {

namespace asio = boost::asio;

namespace {

FleetGatewayProbe unreachable(FleetGateway gateway, std::string summary) {
  return {std::move(gateway), std::move(summary), {}, false};
}

asio::awaitable<core::Result<http::ClientResponse>> get(core::BlockingPool& pool, const std::string& url,
                                                        const FanoutOptions& options) {
  http::ClientRequest request;
  request.url = url;
  http::ClientOptions client;
  client.connect_timeout = options.request_timeout;
  client.total_timeout = options.request_timeout;
  client.max_body = options.max_reply_bytes;
  co_return co_await http::fetch(pool, std::move(request), client);
}

asio::awaitable<FleetGatewayProbe> probe_remote(FleetGateway gateway, core::BlockingPool& pool, FanoutOptions options) {
  if (!gateway.url) co_return unreachable(std::move(gateway), "Tovrin endpoint is unavailable");
  std::string base = *gateway.url;
  while (!base.empty() && base.back() == '/') base.pop_back();

  auto status_reply = co_await get(pool, base + "/api/status", options);
  if (!status_reply) {
    co_return unreachable(std::move(gateway), "Tovrin status unreachable: " + status_reply.error().message);
  }
  if (status_reply->status < 200 || status_reply->status > 299) {
    co_return unreachable(std::move(gateway), fmt::format("Tovrin status unreachable: HTTP {}", status_reply->status));
  }
  auto status = json::from_text<TovrinFleetStatusPayload>(status_reply->body);
  if (!status) co_return unreachable(std::move(gateway), "Tovrin status unreachable: " + status.error().text());

  std::optional<TovrinFleetProfilesPayload> rows;
  auto profiles_reply = co_await get(pool, base + "/api/profiles", options);
  if (profiles_reply && profiles_reply->status >= 200 && profiles_reply->status <= 299) {
    if (auto decoded = json::from_text<TovrinFleetProfilesPayload>(profiles_reply->body)) rows = std::move(*decoded);
  }
  FleetGatewayProbe probe;
  probe.profiles = build_profile_rows(*status, rows);
  probe.status_summary = status->gateway_running ? "Tovrin status reachable; gateway running"
                                                 : "Tovrin status reachable; gateway stopped";
  probe.reachable = true;
  probe.gateway = std::move(gateway);
  co_return probe;
}

asio::awaitable<FleetGatewayProbe> probe_local(FleetGateway gateway, std::shared_ptr<const Layout> layout_ptr,
                                              FanoutOptions options) {
  FleetGatewayProbe probe;
  probe.gateway = std::move(gateway);
  std::vector<GatewayListEntry> rows;
  auto listing = co_await run_command_with_timeout({"gateway", "list"}, options.command_deadline);
  if (!listing) {
    probe.status_summary = "Tovrin local control surface unreachable";
  } else {
    probe.reachable = listing->success;
    probe.status_summary = listing->success ? "Tovrin local control surface reachable"
                                            : "Tovrin local control surface unavailable";
    rows = parse_gateway_list(listing->stdout_text);
  }

  const Layout& layout = *layout_ptr;
  const std::string& current = layout.current_profile();
  std::map<std::string, GatewayListEntry> by_name;
  for (auto& row : rows) {
    if (auto name = validate_fleet_identifier(row.name, "profile name")) by_name[*name] = std::move(row);
  }
  std::vector<std::string> names;
  for (const auto& name : list_profile_names(layout.profiles_root())) {
    if (auto valid = validate_fleet_identifier(name, "profile name")) names.push_back(*valid);
  }
  for (const auto& [name, row] : by_name) names.push_back(name);
  if (validate_fleet_identifier(current, "profile name")) names.push_back(current);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());

  for (const auto& name : names) {
    auto row = by_name.find(name);
    const bool has_row = row != by_name.end();
    FleetProfileRow profile =
        build_profile_row(name, read_profile_yaml(layout, name), has_row && row->second.running, std::nullopt);
    profile.summary = has_row ? row->second.detail : "Runtime status unavailable";
    profile.current = has_row ? row->second.current : name == current;
    probe.profiles.push_back(std::move(profile));
  }
  co_return probe;
}

}  // namespace

asio::awaitable<core::Result<CommandOutcome>> run_command_with_timeout(
    std::vector<std::string> args, std::chrono::steady_clock::duration deadline) {
  const std::string command = core::join_with_spaces(args);
  auto capture = co_await run_tovrin_cli(std::move(args), deadline);
  if (!capture) {
    if (capture.error().kind == core::process::RunError::Kind::kTimedOut) {
      co_return core::fail(fmt::format("tovrin {} timed out", command), core::ErrorCode::timeout);
    }
    co_return core::fail(fmt::format("failed to run tovrin {}: {}", command, capture.error().message),
                         core::ErrorCode::upstream);
  }
  CommandOutcome outcome;
  outcome.command = command;
  outcome.success = capture->status.success();
  outcome.message = outcome.success ? "command completed" : "command failed";
  outcome.stdout_text = sanitize_command_output(capture->stdout_bytes);
  outcome.stderr_text = sanitize_command_output(capture->stderr_bytes);
  co_return outcome;
}

asio::awaitable<FleetGatewayProbe> probe_gateway(FleetGateway gateway, std::shared_ptr<const Layout> layout,
                                                core::BlockingPool& pool, FanoutOptions options) {
  switch (gateway.kind) {
    case GatewayKind::ssh:
      co_return unreachable(std::move(gateway), std::string(kSshSummary));
    case GatewayKind::remote:
    case GatewayKind::cloud:
      co_return co_await probe_remote(std::move(gateway), pool, options);
    case GatewayKind::local:
      break;
  }
  co_return co_await probe_local(std::move(gateway), std::move(layout), options);
}

asio::awaitable<FleetSnapshot> probe_all_gateways(LastKnownInventory& inventory, GatewaySources sources,
                                                  const core::Clock& clock, core::BlockingPool& pool,
                                                  FanoutOptions options) {
  GatewayRegistry registry = load_gateway_registry(sources.registry_path);
  auto executor = co_await asio::this_coro::executor;

  using Op = decltype(asio::co_spawn(executor, probe_gateway(FleetGateway{}, sources.layout, pool, options),
                                     asio::deferred));
  std::vector<Op> ops;
  ops.reserve(registry.gateways.size());
  for (const auto& g : registry.gateways) {
    ops.push_back(asio::co_spawn(executor, probe_gateway(g, sources.layout, pool, options), asio::deferred));
  }

  std::vector<FleetGatewayProbe> probes(registry.gateways.size());
  if (!ops.empty()) {
    auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(ops))
                                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    for (std::size_t i = 0; i < results.size(); ++i) {
      // A probe never throws; should one fail anyway the gateway shows as
      // unreachable rather than losing the whole snapshot.
      probes[i] = errors[i] ? unreachable(registry.gateways[i], "Tovrin status unreachable: probe failed")
                            : std::move(results[i]);
    }
  }
  // "+00:00", as the fleet's replies write every time they take themselves.
  const std::string refreshed = core::format_time_text(core::DateTime::from_time_point(clock.wall_now()));
  std::lock_guard lock(inventory.mutex());
  co_return assemble_fleet_snapshot(inventory, probes, registry.primary_gateway_id, refreshed);
}

}  // namespace ombrel::tovrin
