#pragma once

// The flow lookups of the OAuth routes after the start: each one hold of the
// table's lock, in-memory work only. A flow is expired from the instant
// equal to its expiry on.

#include "core/time/clock.hpp"
#include "mcp/oauth/oauth_flows.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace ombrel::mcp {

// What authorize sends the browser to: no flow (0), expired (4), another
// owner (1), callback taken (5), no authorization URL yet (0). The flow is
// not changed.
std::expected<std::string, McpOauthFlowError> find_mcp_oauth_authorization_url(McpOauthFlowTable& table,
                                                                               std::string_view flow_id,
                                                                               std::string_view owner_subject,
                                                                               core::Clock::MonoTime now);

// No flow (0), expired (4), another owner (1), another scope (2), no remote
// flow id (0); the flow is not changed.
std::expected<McpOauthCancelTarget, McpOauthFlowError> find_mcp_oauth_flow(
    McpOauthFlowTable& table, std::string_view flow_id, std::string_view owner_subject, std::string_view gateway_id,
    std::string_view profile_name, std::string_view server_name, core::Clock::MonoTime now);

// Removes the flow after testing again: no flow (0), expired (4: it stays),
// owner and scope (1, 2: it stays). A flow without remote flow id is removed
// and answers 0.
std::expected<McpOauthCancelTarget, McpOauthFlowError> remove_mcp_oauth_flow(McpOauthFlowTable& table,
                                                                             std::string_view flow_id,
                                                                             std::string_view owner_subject,
                                                                             const McpOauthFlowScope& scope,
                                                                             core::Clock::MonoTime now);

// The one relay flow of the owner with this state, marked consumed (its
// authorization URL and state cleared; it stays in the table). A bad state
// or anything but one candidate (3), expired (4), taken (5), no remote flow
// id (0).
std::expected<McpOauthCancelTarget, McpOauthFlowError> take_mcp_oauth_relay_flow(McpOauthFlowTable& table,
                                                                                 std::string_view owner_subject,
                                                                                 std::string_view state,
                                                                                 core::Clock::MonoTime now);

}  // namespace ombrel::mcp
