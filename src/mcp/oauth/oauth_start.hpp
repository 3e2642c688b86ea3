#pragma once

// Starting the OAuth authorization of one installed MCP server of one
// profile on one gateway: the request checks, the installed check, the
// gateway's endpoint, the flows a new start replaces, the gateway's
// capability and start calls, and the flow registered in the table. The
// browser gets a link to this service's authorize route, never the
// gateway's URL; this service never sees a token.

#include "audit/context.hpp"
#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "core/service_context.hpp"
#include "http/request.hpp"
#include "json/codec.hpp"
#include "mcp/inventory/inventory.hpp"
#include "mcp/oauth/oauth_client.hpp"
#include "mcp/oauth/oauth_flows.hpp"
#include "mcp/oauth/oauth_sweep.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ombrel::mcp {

inline constexpr std::string_view kMcpOauthFlowSchema = "mcp_oauth_flow_v1";
inline constexpr std::string_view kMcpOauthRequestRejected = "The MCP authorization request was rejected.";
inline constexpr std::string_view kMcpOauthNotInstalled =
    "The selected MCP server is not installed in the exact gateway and profile.";
inline constexpr std::string_view kMcpOauthContextUnavailable = "The selected fleet context is unavailable.";
inline constexpr std::string_view kMcpOauthSshUnavailable =
    "MCP authorization is unavailable for connect-on-demand SSH gateways.";
inline constexpr std::string_view kMcpOauthEndpointUnavailable = "The selected gateway endpoint is unavailable.";
inline constexpr std::string_view kMcpOauthInvalidGatewayReply =
    "The selected gateway returned an invalid MCP authorization response.";
inline constexpr std::string_view kMcpOauthTooManyFlows = "Too many MCP authorization flows are active.";
inline constexpr std::string_view kMcpOauthNotRegistered = "The MCP authorization flow could not be registered.";

struct StartMcpOauthPayload {
  std::string gateway_id;
  std::string profile_name;
  std::string server_name;
};

struct McpOauthStartReply {
  std::string schema_version{kMcpOauthFlowSchema};
  std::string flow_id;
  std::string callback_mode;
  std::string authorization_url;
  std::string status = "pending";
  std::int64_t expires_in_seconds = 0;
};

// The public base URL without its trailing "/"s, then the route.
std::string mcp_oauth_callback_url(std::string_view public_url);
std::string mcp_oauth_authorize_url(std::string_view public_url, std::string_view flow_id);

// Names the flow's scope as the request's audited object ("mcp:{gateway}:
// {profile}:{server}", no before object); nothing without a context.
void record_mcp_oauth_audit_object(const audit::SecurityAuditContext* audit, std::string_view gateway_id,
                                   std::string_view profile_name, std::string_view server_name,
                                   std::string_view callback_mode, std::string_view status);

// What the start reads; built once beside the routes.
struct McpOauthEngine {
  // Required for the installed check and the gateway endpoint; must outlive
  // the engine.
  const McpInventorySources* inventory = nullptr;
  // Keeps `inventory` alive when the engine owns it.
  std::shared_ptr<const void> inventory_owner;
  std::shared_ptr<McpOauthFlowTable> flows;
  std::shared_ptr<const McpOauthHttpClient> http;
  McpOauthGatewayDirectory directory;
  std::string public_url;
  // Required; the flows' monotonic clock.
  core::Clock* clock = nullptr;
  // Required; where the registry and the gateways' connections are read.
  core::BlockingPool* pool = nullptr;
  // Its clock is required too: the engine's.
  McpOauthSweepSettings sweep;
};

using McpOauthStartResult = core::Result<McpOauthStartReply>;

// The whole start after the body was read: identifiers, installed check,
// endpoint, then start_mcp_oauth_on_gateway.
boost::asio::awaitable<McpOauthStartResult> start_mcp_oauth_flow(std::string owner_subject, StartMcpOauthPayload body,
                                                                 const McpOauthEngine& engine,
                                                                 const audit::SecurityAuditContext* audit);

// The gateway's endpoint on a fan-out already taken: 503 when the gateway
// and profile do not resolve, 501 for an SSH gateway, the local dashboard's
// URL, or a remote or cloud gateway's URL as its registry entry stores it
// (503 when the registry has no entry with a URL for it).
boost::asio::awaitable<core::Result<std::string>> mcp_oauth_gateway_base_url(const McpOauthEngine& engine,
                                                                             const tovrin::FleetSnapshot& fanout,
                                                                             const StartMcpOauthPayload& ids);

// From the replaced flows on, for a scope whose server is installed and
// whose gateway base URL is known.
boost::asio::awaitable<McpOauthStartResult> start_mcp_oauth_on_gateway(std::string owner_subject,
                                                                       McpOauthFlowScope scope,
                                                                       const McpOauthEngine& engine,
                                                                       const audit::SecurityAuditContext* audit);

}  // namespace ombrel::mcp

OMBREL_JSON_DECLARE_CODEC(ombrel::mcp::StartMcpOauthPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::mcp::McpOauthStartReply);
