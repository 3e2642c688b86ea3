// The command center's two mutation routes: a plan from imported data, then
// the confirmed action that consumes it.

#include "core/runtime/blocking.hpp"
#include "http/json_payload.hpp"
#include "mcp/route_errors.hpp"
#include "mcp/routes.hpp"

#include <nlohmann/json.hpp>

namespace ombrel::mcp {

namespace asio = boost::asio;
using Json = nlohmann::json;

namespace {

using records::McpOperation;

// Step 3 of an action: the plan is taken out of the store before anything
// else is checked and is never put back.
core::Result<McpPlan> consume_plan(const McpService& service, const records::McpActionRequest& request,
                                   const records::GatewayProfileRef& scope) {
  auto section = service.plans().lock();
  if (!section) return core::fail(std::string(kMcpPlanServiceUnavailable), core::ErrorCode::unavailable);
  if (request.cancelled) {
    (void)section->take(request.plan_id);
    return std::unexpected(mcp_command_error(McpCommandError::cancelled));
  }
  if (!request.confirmed) return std::unexpected(mcp_command_error(McpCommandError::plan_missing));
  auto stored = section->take(request.plan_id);
  if (!stored) return std::unexpected(mcp_command_error(McpCommandError::plan_missing));
  if (service.sources().clock->mono_now() >= stored->expires) {
    return std::unexpected(mcp_command_error(McpCommandError::plan_expired));
  }
  const auto& plan = stored->plan;
  if (plan.effective_context.gateway_id != scope.gateway_id ||
      plan.effective_context.profile_name != scope.profile_name || plan.operation != request.operation ||
      plan.server_name != request.server_name) {
    return std::unexpected(mcp_command_error(McpCommandError::scope_mismatch));
  }
  return std::move(stored->plan);
}

Json action_reply(const records::GatewayProfileRef& scope, const McpPlan& plan, const std::string& result) {
  return {
      {"effective_context", {{"gateway_id", scope.gateway_id}, {"profile_name", scope.profile_name}}},
      {"operation", mcp_operation_name(plan.operation)},
      {"output_truncated", false},
      {"result", result},
      {"schema_version", kMcpCommandCenterContract},
      {"server_name", plan.server_name},
  };
}

}  // namespace

asio::awaitable<http::Reply> create_mcp_plan(std::shared_ptr<const McpService> service, http::Request& request) {
  auto payload = http::read_json_payload<records::McpPlanRequest>(request);
  if (!payload) co_return std::move(payload.error());
  auto scope = validated_mcp_scope(payload->gateway_id, payload->profile_name);
  if (!scope) co_return http::error_response(scope.error());
  auto context = co_await resolve_mcp_command_scope(*service, scope->gateway_id, scope->profile_name);
  if (!context) co_return http::error_response(context.error());
  auto plan = make_mcp_plan(service->plans(), *payload, *scope, *service->sources().clock, service->timing().plan_life);
  if (!plan) co_return kMcpErrors.reply(plan.error());
  co_return http::json_reply(json::to_text(*plan));
}

asio::awaitable<http::Reply> apply_mcp_action(std::shared_ptr<const McpService> service, http::Request& request) {
  auto payload = http::read_json_payload<records::McpActionRequest>(request);
  if (!payload) co_return std::move(payload.error());
  auto scope = validated_mcp_scope(payload->gateway_id, payload->profile_name);
  if (!scope) co_return http::error_response(scope.error());
  auto context = co_await resolve_mcp_command_scope(*service, scope->gateway_id, scope->profile_name);
  if (!context) co_return http::error_response(context.error());
  auto plan = consume_plan(*service, *payload, *scope);
  if (!plan) co_return kMcpErrors.reply(plan.error());
  if (context->kind != records::GatewayKind::local) {
    co_return http::error_response(501, "The managed gateway did not negotiate the v2 fixed-action contract");
  }
  auto inventory = co_await build_mcp_inventory(service->sources(), scope->gateway_id, scope->profile_name);
  if (!inventory.reply.supported || inventory.reply.stale) {
    co_return http::error_response(409, "A fresh approved MCP catalog is required for mutation");
  }
  const records::McpInventoryEntry* entry = nullptr;
  for (const auto& e : inventory.reply.entries) {
    if (e.name == plan->server_name) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) co_return http::error_response(404, "MCP server is not in the approved catalog");
  if (plan->operation == McpOperation::reauth) {
    co_return http::error_response(501, "This runtime does not expose a fixed secret-free re-auth operation");
  }
  auto result = co_await core::blocking(
      *service->sources().pool,
      [service, home = service->sources().gateways.layout->profiles_root(), profile = scope->profile_name,
       operation = plan->operation, server = plan->server_name, transport = entry->transport] {
        return apply_mcp_config_change(service->config_writer(), home, profile, operation, server, transport,
                                       service->timing().file_lock, *service->sources().clock);
      });
  if (!result) co_return kMcpErrors.reply(result.error());
  co_return http::json_value_reply(action_reply(*scope, *plan, *result));
}

}  // namespace ombrel::mcp
