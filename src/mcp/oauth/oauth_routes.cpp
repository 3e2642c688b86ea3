#include "mcp/oauth/oauth_routes.hpp"

#include "core/runtime/blocking.hpp"
#include "core/crypto/crypto.hpp"
#include "core/text/text.hpp"
#include "http/error_status.hpp"
#include "http/routing/router.hpp"
#include "http/routing/route_binder.hpp"
#include "json/body.hpp"
#include "json/record.hpp"
#include "mcp/oauth/oauth_lookups.hpp"
#include "mcp/oauth/route_errors.hpp"
#include "records/auth/auth_session.hpp"
#include "tovrin/gateways/gateways.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <span>

template <>
struct ombrel::json::Record<ombrel::mcp::McpOauthFlowQuery> {
  using T = ombrel::mcp::McpOauthFlowQuery;
  static constexpr std::string_view name = "McpOauthFlowQuery";
  static constexpr FieldInfo fields[] = {
      field<&T::gateway_id>("gateway_id"),
      field<&T::profile_name>("profile_name"),
      field<&T::server_name>("server_name"),
      field<&T::flow_id>("flow_id"),
  };
  static constexpr bool deny_unknown_fields = true;
};
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::mcp::McpOauthFlowQuery);

template <>
struct ombrel::json::Record<ombrel::mcp::StatusEnvelope> {
  using T = ombrel::mcp::StatusEnvelope;
  static constexpr std::string_view name = "StatusEnvelope";
  static constexpr FieldInfo fields[] = {field<&T::status>("status")};
  static constexpr bool deny_unknown_fields = true;
};
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::mcp::StatusEnvelope);

namespace ombrel::mcp {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kMissingSession = "authentication session missing";

void no_store_no_referrer(http::Reply& reply) {
  reply.headers.set("cache-control", "no-store, max-age=0");
  reply.headers.set("referrer-policy", "no-referrer");
}

http::Reply redirect(std::uint16_t status, std::string location) {
  http::Reply reply = http::empty_reply(status);
  reply.headers.set("location", std::move(location));
  no_store_no_referrer(reply);
  return reply;
}

// Keys other than `allowed` refuse the query like a missing one would.
std::optional<http::Reply> unknown_query_key(std::string_view query, std::span<const std::string_view> allowed) {
  struct Context {
    std::span<const std::string_view> allowed;
  } context{allowed};
  auto visit = [](void* raw, std::string_view key, std::string_view) -> std::optional<std::string> {
    const auto& ctx = *static_cast<Context*>(raw);
    if (std::ranges::find(ctx.allowed, key) != ctx.allowed.end()) return std::nullopt;
    return "unknown field `" + std::string(key) + "`";
  };
  if (auto error = http::query_detail::for_each_pair(query, visit, &context)) return http::query_rejection(*error);
  return std::nullopt;
}

template <class Record, std::size_t N>
std::expected<Record, http::Reply> read_exact_query(const http::Request& request,
                                                    const std::array<std::string_view, N>& keys) {
  if (auto refused = unknown_query_key(request.query(), keys)) return std::unexpected(std::move(*refused));
  return http::read_query<Record>(request);
}

constexpr std::array<std::string_view, 4> kFlowQueryKeys{"gateway_id", "profile_name", "server_name", "flow_id"};
constexpr std::array<std::string_view, 1> kAuthorizeQueryKeys{"flow_id"};

// The callback's query: exactly `code` and `state`, each once.
struct CallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
  bool refused = false;
};

std::optional<CallbackParams> read_callback_params(const http::Request& request) {
  if (!request.has_query()) return std::nullopt;
  const std::string_view query = request.query();
  if (query.size() > kMaxMcpOauthCallbackQueryBytes) return std::nullopt;
  CallbackParams params;
  auto visit = [](void* raw, std::string_view key, std::string_view value) -> std::optional<std::string> {
    auto& p = *static_cast<CallbackParams*>(raw);
    std::optional<std::string>* slot = key == "code" ? &p.code : key == "state" ? &p.state : nullptr;
    if (slot == nullptr || slot->has_value()) return std::string("refused");
    *slot = std::string(value);
    return std::nullopt;
  };
  if (http::query_detail::for_each_pair(query, visit, &params) || !params.code || !params.state) return std::nullopt;
  return params;
}

asio::awaitable<std::optional<std::string>> gateway_token(const McpOauthEngine& engine, std::string gateway_id) {
  co_return co_await core::blocking(*engine.pool, [directory = engine.directory, id = std::move(gateway_id)] {
    return find_gateway_connection(directory, id);
  });
}

// A gateway's status or relay reply: the outcome, or the failure's kind.
std::expected<McpOauthFlowStatus, McpOauthGatewayError> classify_status_reply(McpOauthSendResult sent) {
  auto body = classify_mcp_oauth_reply(std::move(sent));
  if (!body) return std::unexpected(body.error());
  auto text = parse_status_envelope(*body);
  if (!text) return std::unexpected(McpOauthGatewayError::invalid_response);
  auto status = parse_mcp_oauth_flow_status(*text);
  if (!status) return std::unexpected(McpOauthGatewayError::invalid_response);
  return *status;
}

const records::AuthSession* caller_of(http::Request& request) { return request.extension<records::AuthSession>(); }

// Steps the relay callback takes once it holds its flow.
asio::awaitable<McpOauthFlowStatus> relay_callback(const McpOauthEngine& engine, const McpOauthCancelTarget& target,
                                                   const CallbackParams& params) {
  auto token = co_await gateway_token(engine, target.gateway_id);
  if (!is_valid_mcp_oauth_remote_flow_id(target.remote_flow_id)) co_return McpOauthFlowStatus::failed;
  McpOauthHttpRequest relay;
  relay.base_url = target.gateway_base_url;
  relay.path = "/api/mcp/oauth/relay";
  relay.bearer_token = std::move(token);
  relay.method = McpOauthMethod::post;
  relay.json_body = nlohmann::json{{"code", *params.code},
                                   {"flow_id", target.remote_flow_id},
                                   {"profile", target.profile_name},
                                   {"server", target.server_name},
                                   {"state", *params.state}};
  auto outcome = classify_status_reply(co_await engine.http->send(std::move(relay)));
  co_return outcome.value_or(McpOauthFlowStatus::failed);
}

// The status and cancel routes' common checks: identifiers, then the id.
std::optional<http::Reply> refused_flow_query(const McpOauthFlowQuery& query) {
  if (auto ids = validate_mcp_oauth_scope_ids(query.gateway_id, query.profile_name, query.server_name); !ids) {
    return http::error_response(ids.error());
  }
  if (!core::is_uuid_text(query.flow_id)) return http::error_response(400, kMcpOauthInvalidFlowId);
  return std::nullopt;
}

using Handler = asio::awaitable<http::Reply> (*)(std::shared_ptr<const McpOauthEngine>, http::Request&);

}  // namespace

std::string_view mcp_oauth_flow_status_text(McpOauthFlowStatus status) {
  switch (status) {
    case McpOauthFlowStatus::pending:
      return "pending";
    case McpOauthFlowStatus::succeeded:
      return "succeeded";
    case McpOauthFlowStatus::failed:
      break;
  }
  return "failed";
}

std::optional<McpOauthFlowStatus> parse_mcp_oauth_flow_status(std::string_view text) {
  if (text == "pending") return McpOauthFlowStatus::pending;
  if (text == "succeeded") return McpOauthFlowStatus::succeeded;
  if (text == "failed") return McpOauthFlowStatus::failed;
  return std::nullopt;
}

http::ApiError mcp_oauth_flow_error_response(McpOauthFlowError error) {
  switch (error) {
    case McpOauthFlowError::expired:
      return {410, "The MCP authorization flow expired."};
    case McpOauthFlowError::callback_consumed:
      return {409, "The MCP authorization callback was already consumed."};
    case McpOauthFlowError::state_for_backend_flow:
      return {409, "The MCP authorization flow does not accept relay callbacks."};
    case McpOauthFlowError::table_full:
      return {429, std::string(kMcpOauthTooManyFlows)};
    case McpOauthFlowError::not_found:
    case McpOauthFlowError::other_owner:
    case McpOauthFlowError::scope_mismatch:
    case McpOauthFlowError::bad_state:
    case McpOauthFlowError::bad_remote_flow_id:
      break;
  }
  return {404, std::string(kMcpOauthFlowNotFound)};
}

std::expected<void, http::ApiError> validate_mcp_oauth_scope_ids(std::string_view gateway_id,
                                                                 std::string_view profile_name,
                                                                 std::string_view server_name) {
  if (auto ok = tovrin::validate_fleet_identifier(gateway_id, "gateway id"); !ok) return std::unexpected(http::common_error_statuses.api_error(ok.error()));
  if (auto ok = tovrin::validate_fleet_identifier(profile_name, "profile name"); !ok) {
    return std::unexpected(http::common_error_statuses.api_error(ok.error()));
  }
  if (auto ok = tovrin::validate_fleet_identifier(server_name, "MCP server name"); !ok) {
    return std::unexpected(http::common_error_statuses.api_error(ok.error()));
  }
  return {};
}

std::optional<std::string> parse_status_envelope(std::string_view body) {
  auto read = json::from_text<StatusEnvelope>(body);
  if (!read) return std::nullopt;
  return std::move(read->status);
}

bool valid_mcp_oauth_callback_params(std::string_view code, std::string_view state) {
  return !code.empty() && code.size() <= kMaxMcpOauthCodeBytes && !state.empty() &&
         state.size() <= kMaxMcpOauthStateBytes && !core::contains_control(code) && !core::contains_control(state);
}

http::Reply mcp_oauth_callback_redirect(McpOauthFlowStatus status) {
  return redirect(303, "/#/mcp/oauth/callback?status=" + std::string(mcp_oauth_flow_status_text(status)));
}

asio::awaitable<http::Reply> authorize_mcp_oauth(std::shared_ptr<const McpOauthEngine> engine,
                                                 http::Request& request) {
  const auto* caller = caller_of(request);
  if (caller == nullptr) co_return http::error_response(500, kMissingSession);
  auto query = read_exact_query<McpOauthAuthorizeQuery>(request, kAuthorizeQueryKeys);
  if (!query) co_return std::move(query.error());
  if (!core::is_uuid_text(query->flow_id)) co_return http::error_response(400, kMcpOauthInvalidFlowId);
  auto url = find_mcp_oauth_authorization_url(*engine->flows, query->flow_id, caller->sub, engine->clock->mono_now());
  if (!url) co_return http::error_response(mcp_oauth_flow_error_response(url.error()));
  co_return redirect(307, std::move(*url));
}

asio::awaitable<http::Reply> complete_mcp_oauth_callback(std::shared_ptr<const McpOauthEngine> engine,
                                                         http::Request& request) {
  const auto* caller = caller_of(request);
  auto params = read_callback_params(request);
  if (caller == nullptr || !params || !valid_mcp_oauth_callback_params(*params->code, *params->state)) {
    co_return mcp_oauth_callback_redirect(McpOauthFlowStatus::failed);
  }
  auto target = take_mcp_oauth_relay_flow(*engine->flows, caller->sub, *params->state, engine->clock->mono_now());
  if (!target) co_return mcp_oauth_callback_redirect(McpOauthFlowStatus::failed);
  const McpOauthFlowStatus outcome = co_await relay_callback(*engine, *target, *params);
  record_mcp_oauth_audit_object(request.extension<audit::SecurityAuditContext>(), target->gateway_id,
                                target->profile_name, target->server_name, "relay",
                                mcp_oauth_flow_status_text(outcome));
  co_return mcp_oauth_callback_redirect(outcome);
}

asio::awaitable<http::Reply> get_mcp_oauth_status(std::shared_ptr<const McpOauthEngine> engine,
                                                  http::Request& request) {
  const auto* caller = caller_of(request);
  if (caller == nullptr) co_return http::error_response(500, kMissingSession);
  auto query = read_exact_query<McpOauthFlowQuery>(request, kFlowQueryKeys);
  if (!query) co_return std::move(query.error());
  if (auto refused = refused_flow_query(*query)) co_return std::move(*refused);
  auto target = find_mcp_oauth_flow(*engine->flows, query->flow_id, caller->sub, query->gateway_id,
                                    query->profile_name, query->server_name, engine->clock->mono_now());
  if (!target) co_return http::error_response(mcp_oauth_flow_error_response(target.error()));
  auto token = co_await gateway_token(*engine, target->gateway_id);
  if (!is_valid_mcp_oauth_remote_flow_id(target->remote_flow_id)) {
    co_return http::error_response(502, kMcpOauthInvalidGatewayReply);
  }
  McpOauthHttpRequest poll;
  poll.base_url = target->gateway_base_url;
  poll.path = "/api/mcp/oauth/status";
  poll.query = {{"profile", target->profile_name}, {"server", target->server_name}, {"flow_id", target->remote_flow_id}};
  poll.bearer_token = std::move(token);
  auto outcome = classify_status_reply(co_await engine->http->send(std::move(poll)));
  if (!outcome) {
    if (outcome.error() == McpOauthGatewayError::unavailable) {
      auto withdrawn = take_mcp_oauth_flows_for(*engine->flows, target->gateway_id);
      co_await sweep_mcp_oauth_flows(engine->http, engine->directory, std::move(withdrawn), engine->sweep);
    }
    co_return http::error_response(static_cast<std::uint16_t>(mcp_oauth_gateway_error_status(outcome.error())),
                                   mcp_oauth_gateway_error_message(outcome.error()));
  }
  const std::string_view status_text = mcp_oauth_flow_status_text(*outcome);
  record_mcp_oauth_audit_object(request.extension<audit::SecurityAuditContext>(), target->gateway_id,
                                target->profile_name, target->server_name,
                                mcp_oauth_callback_mode_text(target->callback_mode), status_text);
  if (*outcome != McpOauthFlowStatus::pending) {
    (void)remove_mcp_oauth_flow(*engine->flows, query->flow_id, caller->sub, target->scope(),
                                engine->clock->mono_now());
  }
  co_return http::json_value_reply(nlohmann::json{{"schema_version", kMcpOauthFlowSchema},
                                                          {"status", status_text}});
}

asio::awaitable<http::Reply> start_mcp_oauth(std::shared_ptr<const McpOauthEngine> engine, http::Request& request) {
  const auto* caller = request.extension<records::AuthSession>();
  if (caller == nullptr) co_return http::error_response(500, "authentication session missing");
  std::expected<StartMcpOauthPayload, std::uint16_t> body = std::unexpected(std::uint16_t{400});
  if (auto raw = http::read_body(request); !raw) {
    body = std::unexpected(raw.error().status);
  } else if (auto payload = json::read_json_body<StartMcpOauthPayload>(request.headers.get("content-type"), *raw)) {
    body = std::move(*payload);
  } else {
    body = std::unexpected(static_cast<std::uint16_t>(payload.error().status));
  }
  if (!body) co_return http::error_response(body.error(), kMcpOauthRequestRejected);
  const auto* audit = request.extension<audit::SecurityAuditContext>();
  auto result = co_await start_mcp_oauth_flow(caller->sub, std::move(*body), *engine, audit);
  if (!result) co_return kMcpOauthErrors.reply(result.error());
  co_return http::json_reply(json::to_text(*result));
}

asio::awaitable<http::Reply> cancel_mcp_oauth(std::shared_ptr<const McpOauthEngine> engine, http::Request& request) {
  const auto* caller = caller_of(request);
  if (caller == nullptr) co_return http::error_response(500, kMissingSession);
  std::expected<McpOauthFlowQuery, std::uint16_t> body = std::unexpected(std::uint16_t{400});
  if (auto raw = http::read_body(request); !raw) {
    body = std::unexpected(raw.error().status);
  } else if (auto payload = json::read_json_body<McpOauthFlowQuery>(request.headers.get("content-type"), *raw)) {
    body = std::move(*payload);
  } else {
    body = std::unexpected(static_cast<std::uint16_t>(payload.error().status));
  }
  if (!body) co_return http::error_response(body.error(), kMcpOauthRequestRejected);
  if (auto refused = refused_flow_query(*body)) co_return std::move(*refused);
  const auto& b = *body;
  auto found = find_mcp_oauth_flow(*engine->flows, b.flow_id, caller->sub, b.gateway_id, b.profile_name,
                                   b.server_name, engine->clock->mono_now());
  if (!found) co_return http::error_response(mcp_oauth_flow_error_response(found.error()));
  auto target = remove_mcp_oauth_flow(*engine->flows, b.flow_id, caller->sub, found->scope(), engine->clock->mono_now());
  if (!target) co_return http::error_response(mcp_oauth_flow_error_response(target.error()));
  auto token = co_await gateway_token(*engine, target->gateway_id);
  (void)co_await cancel_remote_mcp_oauth_flow(*engine->http, target->scope(), target->remote_flow_id, std::move(token));
  record_mcp_oauth_audit_object(request.extension<audit::SecurityAuditContext>(), target->gateway_id,
                                target->profile_name, target->server_name,
                                mcp_oauth_callback_mode_text(target->callback_mode), "canceled");
  co_return http::empty_reply(204);
}

void register_mcp_oauth_routes(http::Router& router, std::shared_ptr<const McpOauthEngine> engine) {
  const auto bind = http::route_binder(engine);
  http::Router group;
  group.post("/api/mcp/oauth/start", bind(&start_mcp_oauth));
  group.get("/api/mcp/oauth/authorize", bind(&authorize_mcp_oauth));
  group.get("/api/mcp/oauth/callback", bind(&complete_mcp_oauth_callback));
  group.get("/api/mcp/oauth/status", bind(&get_mcp_oauth_status));
  group.post("/api/mcp/oauth/cancel", bind(&cancel_mcp_oauth));
  group.body_limit(kMcpOauthBodyLimit);
  router.merge(std::move(group));
}

}  // namespace ombrel::mcp
