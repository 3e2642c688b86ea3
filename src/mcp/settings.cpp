#include "mcp/settings.hpp"

#include "tovrin/gateways.hpp"

namespace ombrel::mcp {

McpSettings read_mcp_settings(const core::EnvLookup& env) {
  const core::EnvTextOptions options{.trim = true, .empty_is_unset = true, .require_utf8 = true};
  McpSettings settings;
  settings.optional_mcps_dir = core::env_text_of(env("TOVRIN_OPTIONAL_MCPS"), options);
  settings.agent_dir = core::env_text_of(env("TOVRIN_AGENT_DIR"), options);
  settings.local_dashboard_url = tovrin::resolve_local_dashboard_url(core::read_env_fields<tovrin::DashboardVariables>(env));
  return settings;
}

}  // namespace ombrel::mcp
