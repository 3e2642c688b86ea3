#include "api/mcp_settings.hpp"

#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "tovrin/gateways.hpp"

namespace ombrel::api {

mcp::McpSettings read_mcp_settings(const core::EnvLookup& env) {
  const core::EnvTextOptions options{.trim = true, .empty_is_unset = true, .require_utf8 = true};
  mcp::McpSettings settings;
  settings.optional_mcps_dir = core::env_text_of(env("TOVRIN_OPTIONAL_MCPS"), options);
  settings.agent_dir = core::env_text_of(env("TOVRIN_AGENT_DIR"), options);
  settings.local_dashboard_url = tovrin::resolve_local_dashboard_url(env);
  return settings;
}

std::map<std::string, std::string> gateway_token_variables(const char* const* environment) {
  std::map<std::string, std::string> out;
  if (environment == nullptr) return out;
  for (const char* const* entry = environment; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    const auto eq = text.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view name = text.substr(0, eq);
    if (name.starts_with("OMBREL_TOVRIN_RPC_TOKEN") || name == "TOVRIN_DASHBOARD_SESSION_TOKEN") {
      // The first of a repeated name, as getenv finds it.
      out.emplace(std::string(name), std::string(text.substr(eq + 1)));
    }
  }
  return out;
}

mcp::GatewayTokenSource gateway_token_source(std::map<std::string, std::string> variables) {
  auto held = std::make_shared<const std::map<std::string, std::string>>(std::move(variables));
  const core::EnvLookup lookup = [held](const char* name) -> std::optional<std::string> {
    auto it = held->find(name);
    if (it == held->end()) return std::nullopt;
    return it->second;
  };
  return [lookup](std::string_view gateway_id, bool not_local) {
    return tovrin::resolve_gateway_rpc_token(lookup, gateway_id, not_local);
  };
}

}  // namespace ombrel::api
