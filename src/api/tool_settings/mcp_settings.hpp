#pragma once

// What the MCP service takes from the environment, read once at start-up:
// its settings and the gateways' RPC tokens.

#include <map>
#include <string>

#include "core/env/env_lookup.hpp"
#include "tovrin/gateways/gateways.hpp"
#include "mcp/oauth/oauth_client.hpp"
#include "mcp/settings.hpp"

namespace ombrel::api {

// TOVRIN_OPTIONAL_MCPS, TOVRIN_AGENT_DIR and the local gateway's dashboard
// URL, from `env`.
mcp::McpSettings read_mcp_settings(const core::EnvLookup& env);

// The gateways' tokens as start-up read them (read_gateway_tokens), looked
// up by tovrin::resolve_gateway_rpc_token's rules.
mcp::GatewayTokenSource gateway_token_source(tovrin::GatewayTokens tokens);

}  // namespace ombrel::api
