#include "api/tool_settings/mcp_settings.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "api/settings/tovrin_settings.hpp"
#include "tovrin/gateways/gateways.hpp"

namespace ombrel::api {

mcp::McpSettings read_mcp_settings(const core::EnvLookup& env) {
  const core::EnvTextOptions options{.trim = true, .empty_is_unset = true, .require_utf8 = true};
  mcp::McpSettings settings;
  settings.optional_mcps_dir = core::env_text_of(env("TOVRIN_OPTIONAL_MCPS"), options);
  settings.agent_dir = core::env_text_of(env("TOVRIN_AGENT_DIR"), options);
  settings.local_dashboard_url = read_local_dashboard_url(env);
  return settings;
}

mcp::GatewayTokenSource gateway_token_source(tovrin::GatewayTokens tokens) {
  auto held = std::make_shared<const tovrin::GatewayTokens>(std::move(tokens));
  return [held](std::string_view gateway_id, bool not_local) {
    return tovrin::resolve_gateway_rpc_token(*held, gateway_id, not_local);
  };
}

}  // namespace ombrel::api
