#include "mcp/oauth/oauth_start.hpp"

#include "core/runtime/blocking.hpp"
#include "http/error_status.hpp"
#include "http/routing/router.hpp"
#include "json/body.hpp"
#include "json/record.hpp"
#include "records/auth/auth_session.hpp"
#include "tovrin/gateways/gateway_fanout.hpp"
#include "tovrin/gateways/gateways.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>

template <>
struct ombrel::json::Record<ombrel::mcp::StartMcpOauthPayload> {
  using T = ombrel::mcp::StartMcpOauthPayload;
  static constexpr std::string_view name = "StartMcpOauthPayload";
  static constexpr FieldInfo fields[] = {
      field<&T::gateway_id>("gateway_id"),
      field<&T::profile_name>("profile_name"),
      field<&T::server_name>("server_name"),
  };
  static constexpr bool deny_unknown_fields = true;
};
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::mcp::StartMcpOauthPayload);

template <>
struct ombrel::json::Record<ombrel::mcp::McpOauthStartReply> {
  using T = ombrel::mcp::McpOauthStartReply;
  static constexpr std::string_view name = "McpOauthStartReply";
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::flow_id>("flow_id"),
      field<&T::callback_mode>("callback_mode"),
      field<&T::authorization_url>("authorization_url"),
      field<&T::status>("status"),
      field<&T::expires_in_seconds>("expires_in_seconds"),
  };
};
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::mcp::McpOauthStartReply);

namespace ombrel::mcp {

namespace asio = boost::asio;

namespace {

std::string_view without_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return url;
}

core::Error start_error(core::ErrorCode code, std::string_view message) {
  return core::Error{std::string(message), code};
}

// As mcp_oauth_gateway_error_status answers them: a refusal 403, a gateway
// without the capability 501, anything else 502.
core::Error gateway_error(McpOauthGatewayError kind) {
  core::ErrorCode code = core::ErrorCode::upstream;
  if (kind == McpOauthGatewayError::denied) code = core::ErrorCode::forbidden;
  if (kind == McpOauthGatewayError::unsupported) code = core::ErrorCode::unsupported;
  return start_error(code, mcp_oauth_gateway_error_message(kind));
}

// Every byte visible ASCII: the URL ends up in a Location header.
bool is_visible_ascii(std::string_view text) {
  return std::ranges::all_of(text, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x21 && b <= 0x7E;
  });
}

// At most 2048 bytes, http(s) with a host, no user, password, query or
// fragment: checked before the gateway is asked to call it.
bool is_usable_callback_url(std::string_view url) {
  if (url.size() > kMaxMcpOauthUrlBytes || !is_visible_ascii(url)) return false;
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, scheme_end);
  if (scheme != "http" && scheme != "https") return false;
  const std::string_view rest = url.substr(scheme_end + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) return false;
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  const std::string_view host = authority.substr(0, authority.rfind(':') == std::string_view::npos ||
                                                            authority.back() == ']'
                                                        ? authority.size()
                                                        : authority.rfind(':'));
  return !host.empty();
}

// The caller's step 5: every flow the new one replaces, and every expired
// flow, taken out and cancelled, each sweep awaited.
asio::awaitable<void> clear_replaced_flows(const McpOauthEngine& engine, const std::string& owner,
                                           const McpOauthFlowScope& scope) {
  for (auto which : {McpOauthSupersede::other_context, McpOauthSupersede::same_scope}) {
    auto targets = take_superseded_mcp_oauth_flows(*engine.flows, owner, scope, which);
    co_await sweep_mcp_oauth_flows(engine.http, engine.directory, std::move(targets), engine.sweep);
  }
  auto expired = take_expired_mcp_oauth_flows(*engine.flows, engine.clock->mono_now());
  co_await sweep_mcp_oauth_flows(engine.http, engine.directory, std::move(expired), engine.sweep);
}

asio::awaitable<void> cancel_gateway_flow(const McpOauthEngine& engine, const McpOauthFlowScope& scope,
                                          const std::optional<std::string>& token, const std::string& remote_flow_id) {
  (void)co_await cancel_remote_mcp_oauth_flow(*engine.http, scope, remote_flow_id, token);
}

// Steps 3 and 4: the server installed exactly there, then the gateway's
// base URL from a second fan-out.
asio::awaitable<core::Result<std::string>> installed_gateway_base_url(const McpOauthEngine& engine,
                                                                      const StartMcpOauthPayload& ids) {
  const McpInventorySources& sources = *engine.inventory;
  auto inventory = co_await build_mcp_inventory(sources, ids.gateway_id, ids.profile_name);
  const auto& reply = inventory.reply;
  const bool same_context = reply.effective_context && reply.effective_context->gateway_id == ids.gateway_id &&
                            reply.effective_context->profile_name == ids.profile_name;
  const bool installed = std::ranges::any_of(
      reply.entries, [&](const auto& entry) { return entry.name == ids.server_name && entry.installed; });
  if (!reply.supported || !same_context || !installed)
    co_return std::unexpected(start_error(core::ErrorCode::not_found, kMcpOauthNotInstalled));

  const auto fanout = co_await tovrin::probe_all_gateways(*sources.last_known, sources.gateways, *sources.clock,
                                                          *sources.pool, sources.fanout);
  co_return co_await mcp_oauth_gateway_base_url(engine, fanout, ids);
}

std::int64_t flow_life_seconds(const McpOauthFlowTable& table) {
  return std::chrono::duration_cast<std::chrono::seconds>(table.ttl()).count();
}

}  // namespace

asio::awaitable<core::Result<std::string>> mcp_oauth_gateway_base_url(const McpOauthEngine& engine,
                                                                      const tovrin::FleetSnapshot& fanout,
                                                                      const StartMcpOauthPayload& ids) {
  auto context = resolve_mcp_effective_context(fanout, ids.gateway_id, ids.profile_name);
  if (!context) co_return std::unexpected(start_error(core::ErrorCode::unavailable, kMcpOauthContextUnavailable));
  switch (context->kind) {
    case records::GatewayKind::ssh:
      co_return std::unexpected(start_error(core::ErrorCode::unsupported, kMcpOauthSshUnavailable));
    case records::GatewayKind::local:
      co_return engine.inventory->settings.local_dashboard_url;
    case records::GatewayKind::remote:
    case records::GatewayKind::cloud:
      break;
  }
  auto registry = co_await core::blocking(
      *engine.pool, [path = engine.directory.registry_path] { return tovrin::load_gateway_registry(path); });
  const auto entry = std::ranges::find(registry.gateways, ids.gateway_id, &tovrin::FleetGateway::id);
  if (entry == registry.gateways.end() || !entry->url) {
    co_return std::unexpected(start_error(core::ErrorCode::unavailable, kMcpOauthEndpointUnavailable));
  }
  co_return *entry->url;
}

std::string mcp_oauth_callback_url(std::string_view public_url) {
  return std::string(without_trailing_slashes(public_url)) + "/api/mcp/oauth/callback";
}

std::string mcp_oauth_authorize_url(std::string_view public_url, std::string_view flow_id) {
  return std::string(without_trailing_slashes(public_url)) + "/api/mcp/oauth/authorize?flow_id=" +
         std::string(flow_id);
}

void record_mcp_oauth_audit_object(const audit::SecurityAuditContext* audit, std::string_view gateway_id,
                                   std::string_view profile_name, std::string_view server_name,
                                   std::string_view callback_mode, std::string_view status) {
  if (audit == nullptr) return;
  std::string target = "mcp:" + std::string(gateway_id) + ":" + std::string(profile_name) + ":" +
                       std::string(server_name);
  audit->set_audit_override(std::move(target), std::nullopt,
                            audit::McpOauthMetadata{std::string(gateway_id), std::string(profile_name),
                                                    std::string(server_name), std::string(callback_mode),
                                                    std::string(status)});
}

asio::awaitable<McpOauthStartResult> start_mcp_oauth_on_gateway(std::string owner, McpOauthFlowScope scope,
                                                                const McpOauthEngine& engine,
                                                                const audit::SecurityAuditContext* audit) {
  co_await clear_replaced_flows(engine, owner, scope);
  auto token = co_await core::blocking(*engine.pool, [directory = engine.directory, id = scope.gateway_id] {
    return find_gateway_connection(directory, id);
  });

  auto mode = co_await probe_mcp_oauth_capability(*engine.http, scope.gateway_base_url, token, scope.profile_name,
                                                  scope.server_name);
  if (!mode) co_return std::unexpected(gateway_error(mode.error()));
  std::optional<std::string> callback_url;
  if (*mode == McpOauthCallbackMode::relay) {
    callback_url = mcp_oauth_callback_url(engine.public_url);
    if (!is_usable_callback_url(*callback_url))
      co_return std::unexpected(start_error(core::ErrorCode::upstream, kMcpOauthInvalidGatewayReply));
  }
  auto envelope = co_await request_remote_mcp_oauth_start(*engine.http, scope.gateway_base_url, token,
                                                          scope.profile_name, scope.server_name, callback_url);
  if (!envelope) co_return std::unexpected(gateway_error(envelope.error()));
  if (!is_valid_mcp_oauth_remote_flow_id(envelope->flow_id) ||
      !validate_mcp_oauth_authorization_url(envelope->authorization_url) ||
      !is_visible_ascii(envelope->authorization_url)) {
    co_return std::unexpected(start_error(core::ErrorCode::upstream, kMcpOauthInvalidGatewayReply));
  }

  std::optional<std::string> state;
  if (*mode == McpOauthCallbackMode::relay) {
    state = extract_mcp_oauth_state(envelope->authorization_url);
    if (!state) {
      co_await cancel_gateway_flow(engine, scope, token, envelope->flow_id);
      co_return std::unexpected(start_error(core::ErrorCode::upstream, kMcpOauthInvalidGatewayReply));
    }
  }
  auto flow_id = register_mcp_oauth_flow(*engine.flows, owner, scope, *mode, engine.clock->mono_now());
  if (!flow_id) {
    co_await cancel_gateway_flow(engine, scope, token, envelope->flow_id);
    co_return std::unexpected(start_error(core::ErrorCode::too_many, kMcpOauthTooManyFlows));
  }
  auto attached = attach_mcp_oauth_remote_flow(*engine.flows, *flow_id, owner, scope, envelope->flow_id,
                                               envelope->authorization_url, state);
  if (!attached) {
    co_await cancel_gateway_flow(engine, scope, token, envelope->flow_id);
    co_return std::unexpected(start_error(core::ErrorCode::upstream, kMcpOauthNotRegistered));
  }

  const std::string_view mode_text = mcp_oauth_callback_mode_text(*mode);
  record_mcp_oauth_audit_object(audit, scope.gateway_id, scope.profile_name, scope.server_name, mode_text, "pending");
  McpOauthStartReply reply;
  reply.flow_id = *flow_id;
  reply.callback_mode = std::string(mode_text);
  reply.authorization_url = mcp_oauth_authorize_url(engine.public_url, *flow_id);
  reply.expires_in_seconds = flow_life_seconds(*engine.flows);
  co_return reply;
}

asio::awaitable<McpOauthStartResult> start_mcp_oauth_flow(std::string owner, StartMcpOauthPayload body,
                                                          const McpOauthEngine& engine,
                                                          const audit::SecurityAuditContext* audit) {
  auto gateway = tovrin::validate_fleet_identifier(body.gateway_id, "gateway id");
  if (!gateway) co_return std::unexpected(std::move(gateway.error()));
  auto profile = tovrin::validate_fleet_identifier(body.profile_name, "profile name");
  if (!profile) co_return std::unexpected(std::move(profile.error()));
  auto server = tovrin::validate_fleet_identifier(body.server_name, "MCP server name");
  if (!server) co_return std::unexpected(std::move(server.error()));
  const StartMcpOauthPayload ids{std::move(*gateway), std::move(*profile), std::move(*server)};

  auto base_url = co_await installed_gateway_base_url(engine, ids);
  if (!base_url) co_return std::unexpected(std::move(base_url.error()));
  McpOauthFlowScope scope{ids.gateway_id, ids.profile_name, ids.server_name, std::move(*base_url)};
  co_return co_await start_mcp_oauth_on_gateway(std::move(owner), std::move(scope), engine, audit);
}

}  // namespace ombrel::mcp
