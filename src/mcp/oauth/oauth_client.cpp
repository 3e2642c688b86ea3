#include "mcp/oauth/oauth_client.hpp"

#include <nlohmann/json.hpp>

#include "http/client/loopback.hpp"
#include "http/url/percent.hpp"
#include "http/url/whatwg_url.hpp"
#include "json/record.hpp"
#include "tovrin/gateways/gateways.hpp"

template <>
struct ombrel::json::Record<ombrel::mcp::CapabilityPayload> {
  using T = ombrel::mcp::CapabilityPayload;
  static constexpr std::string_view name = "CapabilityPayload";
  static constexpr FieldInfo fields[] = {field<&T::callback_mode>("callback_mode")};
  static constexpr bool deny_unknown_fields = true;
};
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::mcp::CapabilityPayload);

template <>
struct ombrel::json::Record<ombrel::mcp::CapabilityMap> {
  using T = ombrel::mcp::CapabilityMap;
  static constexpr std::string_view name = "CapabilityMap";
  static constexpr FieldInfo fields[] = {field<&T::mcp_oauth_flow_v1>("mcp_oauth_flow_v1")};
  static constexpr bool deny_unknown_fields = true;
};
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::mcp::CapabilityMap);

template <>
struct ombrel::json::Record<ombrel::mcp::CapabilityEnvelope> {
  using T = ombrel::mcp::CapabilityEnvelope;
  static constexpr std::string_view name = "CapabilityEnvelope";
  static constexpr FieldInfo fields[] = {field<&T::capabilities>("capabilities")};
  static constexpr bool deny_unknown_fields = true;
};
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::mcp::CapabilityEnvelope);

template <>
struct ombrel::json::Record<ombrel::mcp::StartEnvelope> {
  using T = ombrel::mcp::StartEnvelope;
  static constexpr std::string_view name = "StartEnvelope";
  static constexpr FieldInfo fields[] = {
      field<&T::flow_id>("flow_id"),
      field<&T::authorization_url>("authorization_url"),
  };
  static constexpr bool deny_unknown_fields = true;
};
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::mcp::StartEnvelope);

namespace ombrel::mcp {

namespace {

using Kind = McpOauthGatewayError;

// Plain http(s) with a host, and nothing a request URL built by appending
// a path could carry along: no credentials, query or fragment.
bool acceptable_base_url(std::string_view base_url) {
  const auto url = http::parse_whatwg_url(base_url);
  if (!url || (url->scheme != "http" && url->scheme != "https")) return false;
  if (!url->host || url->host->serialize().empty()) return false;
  return !url->has_credentials() && !url->query && !url->fragment;
}

class BoundedMcpOauthHttpClient final : public McpOauthHttpClient {
 public:
  explicit BoundedMcpOauthHttpClient(McpOauthHttpSettings settings) : settings_(std::move(settings)) {}

  boost::asio::awaitable<McpOauthSendResult> send(McpOauthHttpRequest request,
                                                  std::optional<http::FetchCancel> cancel) const override {
    if (!acceptable_base_url(request.base_url)) co_return std::unexpected(Kind::unsupported);
    http::ClientRequest out;
    out.method = request.method == McpOauthMethod::post ? "POST" : "GET";
    out.url = request.base_url + request.path;
    for (std::size_t i = 0; i < request.query.size(); ++i) {
      out.url += i == 0 ? '?' : '&';
      out.url += http::form_urlencode(request.query[i].first) + "=" + http::form_urlencode(request.query[i].second);
    }
    if (request.json_body) {
      out.body = json::to_text(*request.json_body);
      out.headers.emplace_back("Content-Type", "application/json");
    }
    if (request.bearer_token && http::credential_may_go_to(request.base_url)) {
      out.headers.emplace_back("Authorization", "Bearer " + *request.bearer_token);
    }
    auto fetched = co_await http::fetch_detailed(std::move(out), options(std::move(cancel)));
    if (!fetched) {
      const http::FetchFailure& f = fetched.error();
      if (f.oversized) co_return std::unexpected(Kind::oversized);
      co_return std::unexpected(f.phase == http::FetchPhase::body ? Kind::invalid_response : Kind::unavailable);
    }
    co_return McpOauthHttpReply{fetched->status, std::move(fetched->body)};
  }

 private:
  http::ClientOptions options(std::optional<http::FetchCancel> cancel) const {
    http::ClientOptions o;
    o.connect_timeout = settings_.request_limit;
    o.total_timeout = settings_.request_limit;
    o.max_body = kMaxMcpOauthReplyBytes;
    o.follow_redirects = false;
    o.report_oversized_body = false;
    o.cancel = std::move(cancel);
    o.resolve = settings_.resolve;
    return o;
  }

  McpOauthHttpSettings settings_;
};

template <class T>
std::optional<T> read_strict(std::string_view body) {
  auto read = json::from_text<T>(body);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

int mcp_oauth_gateway_error_status(McpOauthGatewayError kind) {
  switch (kind) {
    case Kind::denied:
      return 403;
    case Kind::unsupported:
      return 501;
    case Kind::unavailable:
    case Kind::invalid_response:
    case Kind::oversized:
      break;
  }
  return 502;
}

std::string_view mcp_oauth_gateway_error_message(McpOauthGatewayError kind) {
  switch (kind) {
    case Kind::unavailable:
      return "The selected gateway is unavailable.";
    case Kind::denied:
      return "The selected gateway denied MCP authorization.";
    case Kind::unsupported:
      return "The selected gateway does not support mcp_oauth_flow_v1.";
    case Kind::invalid_response:
    case Kind::oversized:
      break;
  }
  return "The selected gateway returned an invalid MCP authorization response.";
}

core::Result<std::shared_ptr<const McpOauthHttpClient>> make_mcp_oauth_http_client(McpOauthHttpSettings settings) {
  if (settings.request_limit <= std::chrono::milliseconds::zero()) {
    return std::unexpected(core::Error(std::string(kMcpOauthClientBuildFailure)));
  }
  return std::make_shared<const BoundedMcpOauthHttpClient>(std::move(settings));
}

std::expected<std::string, McpOauthGatewayError> classify_mcp_oauth_reply(McpOauthSendResult sent) {
  if (!sent) return std::unexpected(sent.error());
  const long status = sent->status;
  if (status == 401 || status == 403) return std::unexpected(Kind::denied);
  if (status == 404) return std::unexpected(Kind::unsupported);
  if (status < 200 || status > 299) return std::unexpected(Kind::unavailable);
  if (sent->body.size() > kMaxMcpOauthReplyBytes) return std::unexpected(Kind::oversized);
  return std::move(sent->body);
}

std::optional<CapabilityEnvelope> parse_capability_envelope(std::string_view body) {
  return read_strict<CapabilityEnvelope>(body);
}

std::optional<StartEnvelope> parse_start_envelope(std::string_view body) { return read_strict<StartEnvelope>(body); }

boost::asio::awaitable<std::expected<McpOauthCallbackMode, McpOauthGatewayError>> probe_mcp_oauth_capability(
    const McpOauthHttpClient& client, std::string base_url, std::optional<std::string> token,
    std::string profile_name, std::string server_name) {
  McpOauthHttpRequest request;
  request.base_url = std::move(base_url);
  request.path = "/api/capabilities";
  request.query = {{"profile", std::move(profile_name)}, {"server", std::move(server_name)}};
  request.bearer_token = std::move(token);
  auto body = classify_mcp_oauth_reply(co_await client.send(std::move(request)));
  if (!body) co_return std::unexpected(body.error());
  const auto envelope = parse_capability_envelope(*body);
  if (!envelope) co_return std::unexpected(Kind::invalid_response);
  const auto mode = parse_mcp_oauth_callback_mode(envelope->capabilities.mcp_oauth_flow_v1.callback_mode);
  if (!mode) co_return std::unexpected(Kind::invalid_response);
  co_return *mode;
}

boost::asio::awaitable<std::expected<StartEnvelope, McpOauthGatewayError>> request_remote_mcp_oauth_start(
    const McpOauthHttpClient& client, std::string base_url, std::optional<std::string> token,
    std::string profile_name, std::string server_name, std::optional<std::string> callback_url) {
  nlohmann::json body = {{"profile", std::move(profile_name)}, {"server", std::move(server_name)}};
  if (callback_url) body["callback_url"] = std::move(*callback_url);
  McpOauthHttpRequest request;
  request.base_url = std::move(base_url);
  request.path = "/api/mcp/oauth/start";
  request.bearer_token = std::move(token);
  request.json_body = std::move(body);
  request.method = McpOauthMethod::post;
  auto reply = classify_mcp_oauth_reply(co_await client.send(std::move(request)));
  if (!reply) co_return std::unexpected(reply.error());
  auto envelope = parse_start_envelope(*reply);
  if (!envelope) co_return std::unexpected(Kind::invalid_response);
  co_return std::move(*envelope);
}

std::optional<std::string> extract_mcp_oauth_state(std::string_view authorization_url) {
  const auto url = http::parse_whatwg_url(authorization_url);
  if (!url || !url->query) return std::nullopt;
  std::optional<std::string> found;
  std::string_view query = *url->query;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (http::form_decode(pair.substr(0, eq)) == "state") {
      if (found) return std::nullopt;
      found = eq == std::string_view::npos ? std::string() : http::form_decode(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  if (!found || !is_valid_mcp_oauth_state(*found)) return std::nullopt;
  return found;
}

std::optional<std::string> find_gateway_connection(const McpOauthGatewayDirectory& directory,
                                                   std::string_view gateway_id) {
  const tovrin::GatewayRegistry registry = tovrin::load_gateway_registry(directory.registry_path);
  bool local = gateway_id == "local";
  for (const auto& gateway : registry.gateways) {
    if (gateway.id != gateway_id) continue;
    local = gateway.kind == records::GatewayKind::local;
    break;
  }
  if (!directory.rpc_token) return std::nullopt;
  return directory.rpc_token(gateway_id, !local);
}

boost::asio::awaitable<std::expected<void, McpOauthGatewayError>> cancel_remote_mcp_oauth_flow(
    const McpOauthHttpClient& client, McpOauthFlowScope scope, std::string remote_flow_id,
    std::optional<std::string> token, std::optional<http::FetchCancel> cancel) {
  if (!is_valid_mcp_oauth_remote_flow_id(remote_flow_id)) co_return std::unexpected(Kind::invalid_response);
  McpOauthHttpRequest request;
  request.base_url = std::move(scope.gateway_base_url);
  request.path = "/api/mcp/oauth/cancel";
  request.bearer_token = std::move(token);
  request.json_body = nlohmann::json{
      {"flow_id", std::move(remote_flow_id)}, {"profile", std::move(scope.profile_name)},
      {"server", std::move(scope.server_name)}};
  request.method = McpOauthMethod::post;
  auto sent = co_await client.send(std::move(request), std::move(cancel));
  if (!sent) co_return std::unexpected(sent.error());
  if (sent->status >= 200 && sent->status <= 299) {
    if (sent->body.size() > kMaxMcpOauthReplyBytes) co_return std::unexpected(Kind::oversized);
    co_return std::expected<void, McpOauthGatewayError>{};
  }
  if (sent->status == 401 || sent->status == 403) co_return std::unexpected(Kind::denied);
  if (sent->status == 404) co_return std::unexpected(Kind::unsupported);
  co_return std::unexpected(Kind::unavailable);
}

}  // namespace ombrel::mcp
