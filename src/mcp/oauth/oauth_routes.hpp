#pragma once

// The MCP OAuth routes: start, then authorize (off to the gateway's
// authorization URL), the relay callback, the status poll and cancel. Every
// route finds only the caller's own flows; the gateway runs the exchange and
// this service never sees a token.

#include "http/url/query.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "mcp/oauth/oauth_start.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace ombrel::http {
class Router;
}

namespace ombrel::mcp {

inline constexpr std::size_t kMcpOauthBodyLimit = 16'384;
inline constexpr std::size_t kMaxMcpOauthCallbackQueryBytes = 8'192;
inline constexpr std::size_t kMaxMcpOauthCodeBytes = 4'096;
inline constexpr std::string_view kMcpOauthFlowNotFound = "The MCP authorization flow was not found for this scope.";
inline constexpr std::string_view kMcpOauthInvalidFlowId = "The MCP authorization flow identifier is invalid.";

struct McpOauthFlowQuery {
  std::string gateway_id;
  std::string profile_name;
  std::string server_name;
  std::string flow_id;
  static constexpr auto query_fields() {
    return std::tuple{http::query_field("gateway_id", &McpOauthFlowQuery::gateway_id),
                      http::query_field("profile_name", &McpOauthFlowQuery::profile_name),
                      http::query_field("server_name", &McpOauthFlowQuery::server_name),
                      http::query_field("flow_id", &McpOauthFlowQuery::flow_id)};
  }
};

struct McpOauthAuthorizeQuery {
  std::string flow_id;
  static constexpr auto query_fields() {
    return std::tuple{http::query_field("flow_id", &McpOauthAuthorizeQuery::flow_id)};
  }
};

// A gateway's reply to the relay and status calls.
struct StatusEnvelope {
  std::string status;
};

// The outcomes a gateway reports, by the index the result page takes.
enum class McpOauthFlowStatus : std::uint8_t { pending = 0, succeeded = 1, failed = 2 };
std::string_view mcp_oauth_flow_status_text(McpOauthFlowStatus status);
std::optional<McpOauthFlowStatus> parse_mcp_oauth_flow_status(std::string_view text);

// The status and message of a flow lookup's error.
http::ApiError mcp_oauth_flow_error_response(McpOauthFlowError error);
// The three identifiers through the fleet rule (trimmed for the test only).
std::expected<void, http::ApiError> validate_mcp_oauth_scope_ids(std::string_view gateway_id,
                                                                 std::string_view profile_name,
                                                                 std::string_view server_name);
// The text of a gateway's {"status": "..."} (or ["..."]) reply; none for
// anything else.
std::optional<std::string> parse_status_envelope(std::string_view body);
// code 1 to 4096 bytes, state 1 to 2048, neither with a control character.
bool valid_mcp_oauth_callback_params(std::string_view code, std::string_view state);
// 303 to the web client's result page, never cached, no referrer.
http::Reply mcp_oauth_callback_redirect(McpOauthFlowStatus status);

boost::asio::awaitable<http::Reply> authorize_mcp_oauth(std::shared_ptr<const McpOauthEngine> engine,
                                                        http::Request& request);
boost::asio::awaitable<http::Reply> complete_mcp_oauth_callback(std::shared_ptr<const McpOauthEngine> engine,
                                                                http::Request& request);
boost::asio::awaitable<http::Reply> get_mcp_oauth_status(std::shared_ptr<const McpOauthEngine> engine,
                                                         http::Request& request);
// POST /api/mcp/oauth/start.
boost::asio::awaitable<http::Reply> start_mcp_oauth(std::shared_ptr<const McpOauthEngine> engine,
                                                    http::Request& request);
boost::asio::awaitable<http::Reply> cancel_mcp_oauth(std::shared_ptr<const McpOauthEngine> engine,
                                                     http::Request& request);

// The five routes as one group under a 16,384-byte body limit.
void register_mcp_oauth_routes(http::Router& router, std::shared_ptr<const McpOauthEngine> engine);

}  // namespace ombrel::mcp

OMBREL_JSON_DECLARE_CODEC(ombrel::mcp::McpOauthFlowQuery);
OMBREL_JSON_DECLARE_CODEC(ombrel::mcp::StatusEnvelope);
