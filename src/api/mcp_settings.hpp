#pragma once

// What the MCP service takes from the environment, read once at start-up:
// its settings and the gateways' RPC tokens.

#include <map>
#include <string>

#include "core/env_lookup.hpp"
#include "mcp/oauth_client.hpp"
#include "mcp/settings.hpp"

namespace ombrel::api {

// TOVRIN_OPTIONAL_MCPS, TOVRIN_AGENT_DIR and the local gateway's dashboard
// URL, from `env`.
mcp::McpSettings read_mcp_settings(const core::EnvLookup& env);

// The variables a gateway's RPC token may come from (every
// OMBREL_TOVRIN_RPC_TOKEN* and TOVRIN_DASHBOARD_SESSION_TOKEN) among
// `environment` (a NAME=VALUE array ending in null, as environ).
std::map<std::string, std::string> gateway_token_variables(const char* const* environment);

// The gateways' tokens as `variables` hold them
// (tovrin::resolve_gateway_rpc_token's rules).
mcp::GatewayTokenSource gateway_token_source(std::map<std::string, std::string> variables);

}  // namespace ombrel::api
