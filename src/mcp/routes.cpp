#include "mcp/routes.hpp"

#include "http/error_status.hpp"
#include "http/url/query_records.hpp"
#include "http/routing/router.hpp"
#include "http/routing/route_binder.hpp"
#include "mcp/oauth/oauth_routes.hpp"
#include "tovrin/gateways/gateways.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace ombrel::mcp {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

using records::CatalogFreshness;
using records::McpHealthState;

std::string_view freshness_word(CatalogFreshness f) {
  switch (f) {
    case CatalogFreshness::stale:
      return "stale";
    case CatalogFreshness::unsupported:
      return "unsupported";
    case CatalogFreshness::error:
      return "error";
    case CatalogFreshness::fresh:
      break;
  }
  return "fresh";
}

CatalogFreshness health_freshness(McpHealthState state) {
  switch (state) {
    case McpHealthState::healthy:
    case McpHealthState::warning:
      return CatalogFreshness::fresh;
    case McpHealthState::unhealthy:
      return CatalogFreshness::error;
    case McpHealthState::unsupported:
      break;
  }
  return CatalogFreshness::unsupported;
}

std::uint64_t schema_token_estimate(const records::McpInventoryEntry& entry) {
  std::uint64_t bytes = entry.description.size();
  for (const auto& hint : entry.default_tool_hints) bytes += hint.size();
  return std::min<std::uint64_t>(bytes / 4, kMaxSchemaTokenEstimate);
}

Json scope_json(const records::GatewayProfileRef& scope) {
  return {{"gateway_id", scope.gateway_id}, {"profile_name", scope.profile_name}};
}

using Handler = asio::awaitable<http::Reply> (*)(std::shared_ptr<const McpService>, http::Request&);

}  // namespace

std::expected<records::GatewayProfileRef, http::ApiError> validated_mcp_scope(const std::string& gateway_id,
                                                                              const std::string& profile_name) {
  auto gateway = tovrin::validate_fleet_identifier(gateway_id, "gateway id");
  if (!gateway) return std::unexpected(http::common_error_statuses.api_error(gateway.error()));
  auto profile = tovrin::validate_fleet_identifier(profile_name, "profile name");
  if (!profile) return std::unexpected(http::common_error_statuses.api_error(profile.error()));
  return records::GatewayProfileRef{std::move(*gateway), std::move(*profile)};
}

McpCommandTiming McpCommandTiming::scaled(double scale) {
  McpCommandTiming t;
  auto shrink = [scale](auto d) { return std::chrono::duration_cast<decltype(d)>(d * scale); };
  t.plan_life = shrink(t.plan_life);
  t.file_lock.wait = shrink(t.file_lock.wait);
  return t;
}


asio::awaitable<std::expected<McpEffectiveContext, http::ApiError>> resolve_mcp_command_scope(
    const McpService& service, std::optional<std::string> gateway_id, std::optional<std::string> profile_name) {
  const auto& s = service.sources();
  const auto fanout = co_await tovrin::probe_all_gateways(*s.last_known, s.gateways, *s.clock, *s.pool, s.fanout);
  auto context = resolve_mcp_effective_context(fanout, gateway_id, profile_name);
  if (!context) co_return std::unexpected(http::ApiError{400, std::string(kMcpScopeUnavailable)});
  co_return std::move(*context);
}

Json mcp_capabilities_reply(const McpEffectiveContext& scope, const std::optional<std::string>& requested) {
  const std::string requested_contract = requested.value_or(std::string(kMcpInventoryContract));
  const bool v2 = requested_contract == kMcpCommandCenterContract;
  const bool remote = scope.kind != records::GatewayKind::local;
  const bool mutable_scope = v2 && !remote;
  return {
      {"compatibility", {{"inventory_contract", kMcpInventoryContract}, {"v1_remains_read_only", true}}},
      {"effective_context", scope_json(scope.ref())},
      {"negotiated_contract", v2 ? kMcpCommandCenterContract : kMcpInventoryContract},
      {"operations",
       {{"disable", mutable_scope}, {"enable", mutable_scope}, {"install", mutable_scope}, {"reauth", false}}},
      {"read_only", !mutable_scope},
      {"remote_gateway", remote},
      {"requested_contract", requested_contract},
      {"safety",
       {{"browser_shell_commands_accepted", false},
        {"confirmation_required", true},
        {"imports_are_data_only", true},
        {"same_origin_and_csrf_required", true},
        {"scope_binding_required", true}}},
      {"schema_version", kMcpCommandCenterContract},
  };
}

Json mcp_status_reply(const records::GatewayProfileRef& scope, const McpInventoryReply& inventory) {
  Json entries = Json::array();
  const std::size_t shown = std::min(inventory.entries.size(), kMaxMcpStatusEntries);
  for (std::size_t i = 0; i < shown; ++i) {
    const auto& entry = inventory.entries[i];
    entries.push_back({
        {"auth", {{"expires_at", nullptr}, {"reauth_state", "unsupported"}, {"state", "unsupported"}}},
        {"background_health",
         {{"state", freshness_word(health_freshness(entry.health.state))}, {"summary", entry.health.summary}}},
        {"schema_tokens", {{"estimate", schema_token_estimate(entry)}, {"state", "fresh"}}},
        {"server_name", entry.name},
    });
  }
  const CatalogFreshness state = inventory.stale       ? CatalogFreshness::stale
                                 : inventory.supported ? CatalogFreshness::fresh
                                                       : CatalogFreshness::unsupported;
  return {
      {"effective_context", scope_json(scope)},
      {"entries", std::move(entries)},
      {"inventory", {{"generated_at", inventory.generated_at}, {"state", freshness_word(state)}}},
      {"schema_version", kMcpCommandCenterContract},
      {"usage_cost_30d",
       {{"cost_minor_units", nullptr},
        {"currency", nullptr},
        {"input_tokens", nullptr},
        {"output_tokens", nullptr},
        {"requests", nullptr},
        {"state", "unsupported"},
        {"window_days", 30}}},
  };
}

asio::awaitable<http::Reply> get_mcp_inventory(std::shared_ptr<const McpService> service, http::Request& request) {
  auto query = http::read_query<http::GatewayProfileQuery>(request);
  if (!query) co_return std::move(query.error());
  auto answer = co_await build_mcp_inventory(service->sources(), std::move(query->gateway_id),
                                             std::move(query->profile_name));
  co_return http::json_reply(std::move(answer.body));
}

asio::awaitable<http::Reply> get_mcp_capabilities(std::shared_ptr<const McpService> service,
                                                  http::Request& request) {
  auto query = http::read_query<http::McpContextQuery>(request);
  if (!query) co_return std::move(query.error());
  if (!query->gateway_id || !query->profile_name) {
    co_return http::error_response(400, "gateway_id and profile_name are required");
  }
  auto scope = validated_mcp_scope(*query->gateway_id, *query->profile_name);
  if (!scope) co_return http::error_response(scope.error());
  auto context = co_await resolve_mcp_command_scope(*service, scope->gateway_id, scope->profile_name);
  if (!context) co_return http::error_response(context.error());
  co_return http::json_value_reply(mcp_capabilities_reply(*context, query->client_contract));
}

asio::awaitable<http::Reply> get_mcp_status(std::shared_ptr<const McpService> service, http::Request& request) {
  auto query = http::read_query<http::McpContextQuery>(request);
  if (!query) co_return std::move(query.error());
  if (!query->gateway_id) co_return http::error_response(400, "gateway_id is required");
  if (!query->profile_name) co_return http::error_response(400, "profile_name is required");
  auto scope = validated_mcp_scope(*query->gateway_id, *query->profile_name);
  if (!scope) co_return http::error_response(scope.error());
  auto context = co_await resolve_mcp_command_scope(*service, scope->gateway_id, scope->profile_name);
  if (!context) co_return http::error_response(context.error());
  auto answer = co_await build_mcp_inventory(service->sources(), scope->gateway_id, scope->profile_name);
  co_return http::json_value_reply(mcp_status_reply(*scope, answer.reply));
}

void register_routes(http::Router& router, std::shared_ptr<const McpService> service) {
  const auto bind = http::route_binder(service);
  router.get("/api/mcp/inventory", bind(&get_mcp_inventory));
  router.get("/api/mcp/capabilities", bind(&get_mcp_capabilities));
  router.get("/api/mcp/status", bind(&get_mcp_status));
  router.post("/api/mcp/plans", bind(&create_mcp_plan));
  router.post("/api/mcp/actions", bind(&apply_mcp_action));
}

}  // namespace ombrel::mcp
