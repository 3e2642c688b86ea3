#pragma once

// Every MCP OAuth call to a gateway goes through one shared client: 8 s for
// a whole request, no redirects, a 16,384-byte reply cap. Besides `send`,
// this holds the classification of a gateway's answer, the two reply
// envelopes of a start, the state of a relay flow's authorization URL, the
// gateway's bearer token and the cancel call the start, the cancel route
// and the sweep share.

#include "core/error.hpp"
#include "http/client/client.hpp"
#include "json/codec.hpp"
#include "json/held_value.hpp"
#include "mcp/oauth/oauth_flows.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::mcp {

inline constexpr std::size_t kMaxMcpOauthReplyBytes = 16'384;
inline constexpr std::chrono::seconds kMcpOauthRequestLimit{8};
inline constexpr std::string_view kMcpOauthClientBuildFailure =
    "static bounded MCP OAuth HTTP client configuration must build";

enum class McpOauthGatewayError : std::uint8_t {
  unavailable = 0,
  denied = 1,
  unsupported = 2,
  invalid_response = 3,
  oversized = 4,
};

// The reply a route gives for a failed gateway call: 502, 403, 501 or 502
// with the gateway texts.
int mcp_oauth_gateway_error_status(McpOauthGatewayError kind);
std::string_view mcp_oauth_gateway_error_message(McpOauthGatewayError kind);

enum class McpOauthMethod : std::uint8_t { get, post };

struct McpOauthHttpRequest {
  std::string base_url;
  // Begins with "/"; appended to the base URL's text as it stands.
  std::string path;
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> bearer_token;
  std::optional<json::HeldValue> json_body;
  McpOauthMethod method = McpOauthMethod::get;
};

struct McpOauthHttpReply {
  long status = 0;
  // At most kMaxMcpOauthReplyBytes.
  std::string body;
};

using McpOauthSendResult = std::expected<McpOauthHttpReply, McpOauthGatewayError>;

// The shared client. `cancel` ends a transfer under way (its outcome is
// then unavailable); any number of sends may run at once.
class McpOauthHttpClient {
 public:
  virtual ~McpOauthHttpClient() = default;
  virtual boost::asio::awaitable<McpOauthSendResult> send(McpOauthHttpRequest request,
                                                          std::optional<http::FetchCancel> cancel = {}) const = 0;
};

struct McpOauthHttpSettings {
  // The whole request: connecting, sending and reading the reply.
  std::chrono::milliseconds request_limit = kMcpOauthRequestLimit;
  // Names pinned to addresses ("host:port:address"); empty in production.
  std::vector<std::string> resolve;
};

// The client on http::fetch. A base URL that is not plain http(s) with a
// host and without user, password, query or fragment is unsupported before
// any connection. The bearer token travels only to an https base URL or a
// loopback host: a plain-http gateway elsewhere gets the request without it.
core::Result<std::shared_ptr<const McpOauthHttpClient>> make_mcp_oauth_http_client(McpOauthHttpSettings settings = {});

// The body of a 2xx reply; 401/403 denied, 404 unsupported, any other
// status (redirects included) unavailable; a failed send its own kind.
std::expected<std::string, McpOauthGatewayError> classify_mcp_oauth_reply(McpOauthSendResult sent);

struct CapabilityPayload {
  std::string callback_mode;
};
struct CapabilityMap {
  CapabilityPayload mcp_oauth_flow_v1;
};
struct CapabilityEnvelope {
  CapabilityMap capabilities;
};
struct StartEnvelope {
  std::string flow_id;
  std::string authorization_url;
};

// Strict: no other, repeated or missing key at any level; the array form of
// each object is read like it; only white space after the value.
std::optional<CapabilityEnvelope> parse_capability_envelope(std::string_view body);
std::optional<StartEnvelope> parse_start_envelope(std::string_view body);

// GET {base}/api/capabilities?profile=..&server=..: the gateway's callback
// mode.
boost::asio::awaitable<std::expected<McpOauthCallbackMode, McpOauthGatewayError>> probe_mcp_oauth_capability(
    const McpOauthHttpClient& client, std::string base_url, std::optional<std::string> token,
    std::string profile_name, std::string server_name);

// POST {base}/api/mcp/oauth/start with {"callback_url"?, "profile",
// "server"}. The caller applies the remote flow id and URL rules.
boost::asio::awaitable<std::expected<StartEnvelope, McpOauthGatewayError>> request_remote_mcp_oauth_start(
    const McpOauthHttpClient& client, std::string base_url, std::optional<std::string> token,
    std::string profile_name, std::string server_name, std::optional<std::string> callback_url);

// The one "state" parameter of an authorization URL, form-decoded, when it
// satisfies the state rule.
std::optional<std::string> extract_mcp_oauth_state(std::string_view authorization_url);

// A gateway's bearer token as start-up read it; `not_local`: the gateway is
// not the local one, so the dashboard's own token is no fallback.
using GatewayTokenSource = std::function<std::optional<std::string>(std::string_view gateway_id, bool not_local)>;

// Where the gateway registry is read and where its tokens come from.
struct McpOauthGatewayDirectory {
  std::optional<std::string> registry_path;
  GatewayTokenSource rpc_token;
};

// The gateway's bearer token; the dashboard's own token is a fallback for
// the local gateway only. Reads the registry file: call it off the workers.
std::optional<std::string> find_gateway_connection(const McpOauthGatewayDirectory& directory,
                                                   std::string_view gateway_id);

// POST {base}/api/mcp/oauth/cancel with {"flow_id", "profile", "server"}; a
// remote flow id breaking its rule costs no request (invalid_response).
boost::asio::awaitable<std::expected<void, McpOauthGatewayError>> cancel_remote_mcp_oauth_flow(
    const McpOauthHttpClient& client, McpOauthFlowScope scope, std::string remote_flow_id,
    std::optional<std::string> token, std::optional<http::FetchCancel> cancel = {});

}  // namespace ombrel::mcp

OMBREL_JSON_DECLARE_CODEC(ombrel::mcp::CapabilityPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::mcp::CapabilityMap);
OMBREL_JSON_DECLARE_CODEC(ombrel::mcp::CapabilityEnvelope);
OMBREL_JSON_DECLARE_CODEC(ombrel::mcp::StartEnvelope);
