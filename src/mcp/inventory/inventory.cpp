#include "mcp/inventory/inventory.hpp"

#include "mcp/inventory/local_inventory.hpp"
#include "mcp/catalogs/remote_catalog.hpp"

namespace ombrel::mcp {

namespace {

using Code = McpInventoryWarningCode;

McpWallTime wall_time(const core::Clock& clock) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
}

McpInventoryAnswer failure(const McpInventorySources& s, std::optional<records::GatewayProfileRef> context,
                           Code code, std::optional<std::string> version = std::nullopt) {
  return mcp_inventory_answer(mcp_inventory_failure_reply(std::move(context), std::move(version), code,
                                                          std::string(standard_message(code)),
                                                          wall_time(*s.clock)));
}

std::string without_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

boost::asio::awaitable<McpInventoryAnswer> remote_inventory(const McpInventorySources& s,
                                                            const McpEffectiveContext& context) {
  const auto registry = tovrin::load_gateway_registry(s.gateways.registry_path);
  const tovrin::FleetGateway* entry = nullptr;
  for (const auto& g : registry.gateways) {
    if (g.id == context.gateway_id) {
      entry = &g;
      break;
    }
  }
  if (entry == nullptr || !entry->url) co_return failure(s, context.ref(), Code::unsupported_runtime);
  const auto client = bounded_gateway_client(s.gateway_request_limit);
  const std::string base = without_trailing_slashes(*entry->url);

  auto health = co_await fetch_bounded_gateway_body(*s.pool, base + "/api/health", client, std::nullopt);
  if (!health) co_return failure(s, context.ref(), health.error());
  auto payload = read_tovrin_health_payload(*health);
  if (!payload) co_return failure(s, context.ref(), Code::malformed_catalog);

  auto catalog = co_await fetch_bounded_gateway_body(*s.pool, base + "/api/mcp/catalog", client, context.profile_name);
  if (!catalog) co_return failure(s, context.ref(), catalog.error());
  // One reading: the catalogue is as fresh as the request.
  const McpWallTime now = wall_time(*s.clock);
  co_return project_remote_mcp_catalog({context.ref(), payload->version, now, now, *catalog});
}

boost::asio::awaitable<McpInventoryAnswer> local_inventory(const McpInventorySources& s,
                                                           const McpEffectiveContext& context) {
  std::optional<McpInventoryAnswer> answer;
  try {
    answer = co_await run_local_mcp_inventory(context.ref(), s.gateways.layout->profiles_root(), s.settings, *s.clock,
                                              *s.pool);
  } catch (...) {
    // The job ended abnormally; what it would have said is unknown.
  }
  if (!answer) co_return failure(s, std::nullopt, Code::unsupported_runtime);
  co_return std::move(*answer);
}

}  // namespace

std::expected<McpEffectiveContext, McpInventoryWarningCode> resolve_mcp_effective_context(
    const tovrin::FleetSnapshot& fanout, const std::optional<std::string>& gateway_id,
    const std::optional<std::string>& profile_name) {
  if (gateway_id.has_value() != profile_name.has_value()) return std::unexpected(Code::incomplete_scope);
  records::GatewayProfileRef wanted;
  if (!gateway_id) {
    if (!fanout.default_context) return std::unexpected(Code::no_effective_context);
    wanted = *fanout.default_context;
  } else {
    wanted = {*gateway_id, *profile_name};
  }
  for (const auto& g : fanout.gateways) {
    if (g.gateway_id != wanted.gateway_id) continue;
    if (!g.reachable) return std::unexpected(Code::unreachable_gateway);
    for (const auto& p : g.profiles) {
      if (p.profile_name == wanted.profile_name) return McpEffectiveContext{wanted.gateway_id, wanted.profile_name, g.kind};
    }
    return std::unexpected(Code::unknown_profile);
  }
  return std::unexpected(Code::unknown_gateway);
}

http::ClientOptions bounded_gateway_client(std::chrono::milliseconds limit) {
  http::ClientOptions options;
  options.connect_timeout = limit;
  options.total_timeout = limit;
  options.follow_redirects = false;
  options.max_body = kMaxRemoteCatalogBytes;
  options.report_oversized_body = false;
  return options;
}

boost::asio::awaitable<std::expected<std::string, McpInventoryWarningCode>> fetch_bounded_gateway_body(
    core::BlockingPool& pool, std::string url, http::ClientOptions client, std::optional<std::string> profile_name) {
  if (profile_name) url += "?profile=" + http::form_urlencode(*profile_name);
  // Whatever the caller passed, these bounds hold for every gateway body.
  client.follow_redirects = false;
  client.max_body = std::min(client.max_body, kMaxRemoteCatalogBytes);
  client.report_oversized_body = false;
  auto r = co_await http::fetch_detailed(pool, {"GET", std::move(url), {}, ""}, std::move(client));
  if (!r) {
    const auto& f = r.error();
    if (f.phase == http::FetchPhase::before_head) co_return std::unexpected(Code::unsupported_runtime);
    if (f.status < 200 || f.status > 299) co_return std::unexpected(Code::unsupported_runtime);
    co_return std::unexpected(f.oversized ? Code::oversized_catalog : Code::malformed_catalog);
  }
  if (r->status < 200 || r->status > 299) co_return std::unexpected(Code::unsupported_runtime);
  co_return std::move(r->body);
}

boost::asio::awaitable<McpInventoryAnswer> build_mcp_inventory_for(const McpInventorySources& s,
                                                                   const tovrin::FleetSnapshot& fanout,
                                                                   std::optional<std::string> gateway_id,
                                                                   std::optional<std::string> profile_name) {
  auto context = resolve_mcp_effective_context(fanout, gateway_id, profile_name);
  if (!context) co_return failure(s, fanout.default_context, context.error());
  switch (context->kind) {
    case records::GatewayKind::ssh:
      co_return failure(s, context->ref(), Code::unsupported_runtime);
    case records::GatewayKind::remote:
    case records::GatewayKind::cloud:
      co_return co_await remote_inventory(s, *context);
    case records::GatewayKind::local:
      break;
  }
  co_return co_await local_inventory(s, *context);
}

boost::asio::awaitable<McpInventoryAnswer> build_mcp_inventory(const McpInventorySources& s,
                                                               std::optional<std::string> gateway_id,
                                                               std::optional<std::string> profile_name) {
  const auto fanout = co_await tovrin::probe_all_gateways(*s.last_known, s.gateways, *s.clock, *s.pool, s.fanout);
  co_return co_await build_mcp_inventory_for(s, fanout, std::move(gateway_id), std::move(profile_name));
}

}  // namespace ombrel::mcp
