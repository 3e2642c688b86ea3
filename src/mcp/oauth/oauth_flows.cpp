#include "mcp/oauth/oauth_flows.hpp"

#include "core/crypto/crypto.hpp"
#include "core/text/text.hpp"
#include "http/url/percent.hpp"
#include "http/url/whatwg_url.hpp"

#include <algorithm>
#include <array>

namespace ombrel::mcp {

namespace {

// Query parameters that would put a credential into a URL the browser is
// sent to (and that its history and the provider's logs keep).
constexpr std::array<std::string_view, 9> kCredentialParameters = {
    "code",  "token",         "secret",        "id_token",     "password",
    "access_token", "refresh_token", "code_verifier", "client_secret",
};

bool names_a_credential(std::string_view query) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::string name = core::ascii_lower(http::form_decode(pair.substr(0, pair.find('='))));
    if (std::ranges::find(kCredentialParameters, name) != kCredentialParameters.end()) return true;
    if (amp == std::string_view::npos) return false;
    query.remove_prefix(amp + 1);
  }
}

template <class Keep>
std::vector<McpOauthCancelTarget> take_where(McpOauthFlowTable& table, Keep&& matches) {
  return table.locked([&](McpOauthFlowMap& flows) {
    std::vector<McpOauthCancelTarget> out;
    for (auto it = flows.begin(); it != flows.end();) {
      if (!matches(it->second)) {
        ++it;
        continue;
      }
      if (auto target = mcp_oauth_cancel_target(it->second)) out.push_back(std::move(*target));
      it = flows.erase(it);
    }
    return out;
  });
}

}  // namespace

std::string_view mcp_oauth_callback_mode_text(McpOauthCallbackMode mode) {
  return mode == McpOauthCallbackMode::relay ? "relay" : "backend";
}

std::optional<McpOauthCallbackMode> parse_mcp_oauth_callback_mode(std::string_view text) {
  if (text == "backend") return McpOauthCallbackMode::backend;
  if (text == "relay") return McpOauthCallbackMode::relay;
  return std::nullopt;
}

bool is_valid_mcp_oauth_remote_flow_id(std::string_view id) {
  if (id.empty() || id.size() > kMaxMcpOauthRemoteFlowIdBytes) return false;
  return std::ranges::all_of(id, [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
  });
}

bool is_valid_mcp_oauth_state(std::string_view state) {
  if (state.empty() || state.size() > kMaxMcpOauthStateBytes || !http::is_valid_utf8(state)) return false;
  for (std::size_t i = 0; i < state.size(); ++i) {
    const auto u = static_cast<unsigned char>(state[i]);
    if (u < 32 || u == 127) return false;
    // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
    if (u == 0xC2 && i + 1 < state.size()) {
      const auto next = static_cast<unsigned char>(state[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

bool validate_mcp_oauth_authorization_url(std::string_view url) {
  if (url.size() > kMaxMcpOauthUrlBytes) return false;
  const auto parsed = http::parse_whatwg_url(url);
  if (!parsed) return false;
  if (parsed->query && names_a_credential(*parsed->query)) return false;
  if (parsed->scheme != "http" && parsed->scheme != "https") return false;
  if (!parsed->host || parsed->host->serialize().empty()) return false;
  return !parsed->has_credentials() && !parsed->fragment;
}

std::optional<McpOauthCancelTarget> mcp_oauth_cancel_target(const McpOauthFlow& flow) {
  if (!flow.remote_flow_id) return std::nullopt;
  return McpOauthCancelTarget{flow.gateway_id,       flow.profile_name,    flow.server_name,
                              flow.gateway_base_url, *flow.remote_flow_id, flow.callback_mode};
}

std::expected<void, McpOauthFlowError> mcp_oauth_flow_matches_scope(const McpOauthFlow& flow,
                                                                    std::string_view owner_subject,
                                                                    const McpOauthFlowScope& scope) {
  if (flow.owner_subject != owner_subject) return std::unexpected(McpOauthFlowError::other_owner);
  if (flow.scope() != scope) return std::unexpected(McpOauthFlowError::scope_mismatch);
  return {};
}

std::expected<std::string, McpOauthFlowError> register_mcp_oauth_flow(McpOauthFlowTable& table,
                                                                      std::string_view owner_subject,
                                                                      const McpOauthFlowScope& scope,
                                                                      McpOauthCallbackMode mode,
                                                                      core::Clock::MonoTime now) {
  std::string id = core::ascii_lower(core::uuid_v4());
  McpOauthFlow flow;
  flow.owner_subject = std::string(owner_subject);
  flow.gateway_id = scope.gateway_id;
  flow.profile_name = scope.profile_name;
  flow.server_name = scope.server_name;
  flow.gateway_base_url = scope.gateway_base_url;
  flow.expires_at = now + table.ttl();
  flow.callback_mode = mode;
  const bool stored = table.locked([&](McpOauthFlowMap& flows) {
    if (flows.size() >= table.max_flows()) return false;
    flows.insert_or_assign(id, std::move(flow));
    return true;
  });
  if (!stored) return std::unexpected(McpOauthFlowError::table_full);
  return id;
}

std::expected<void, McpOauthFlowError> attach_mcp_oauth_remote_flow(
    McpOauthFlowTable& table, std::string_view flow_id, std::string_view owner_subject,
    const McpOauthFlowScope& scope, std::string_view remote_flow_id, std::string_view authorization_url,
    const std::optional<std::string>& state) {
  if (!validate_mcp_oauth_authorization_url(authorization_url)) return std::unexpected(McpOauthFlowError::not_found);
  if (state && !is_valid_mcp_oauth_state(*state)) return std::unexpected(McpOauthFlowError::bad_state);
  if (!is_valid_mcp_oauth_remote_flow_id(remote_flow_id)) {
    return std::unexpected(McpOauthFlowError::bad_remote_flow_id);
  }
  return table.locked([&](McpOauthFlowMap& flows) -> std::expected<void, McpOauthFlowError> {
    const auto it = flows.find(std::string(flow_id));
    if (it == flows.end()) return std::unexpected(McpOauthFlowError::not_found);
    McpOauthFlow& flow = it->second;
    if (auto matched = mcp_oauth_flow_matches_scope(flow, owner_subject, scope); !matched) return matched;
    if (state && flow.callback_mode != McpOauthCallbackMode::relay) {
      return std::unexpected(McpOauthFlowError::state_for_backend_flow);
    }
    flow.remote_flow_id = std::string(remote_flow_id);
    flow.authorization_url = std::string(authorization_url);
    flow.oauth_state = state;
    return {};
  });
}

std::vector<McpOauthCancelTarget> take_superseded_mcp_oauth_flows(McpOauthFlowTable& table,
                                                                  std::string_view owner_subject,
                                                                  const McpOauthFlowScope& scope,
                                                                  McpOauthSupersede which) {
  return take_where(table, [&](const McpOauthFlow& f) {
    if (f.owner_subject != owner_subject) return false;
    if (which == McpOauthSupersede::other_context) {
      return f.gateway_id != scope.gateway_id || f.profile_name != scope.profile_name;
    }
    return f.scope() == scope;
  });
}

std::vector<McpOauthCancelTarget> take_expired_mcp_oauth_flows(McpOauthFlowTable& table, core::Clock::MonoTime now) {
  return take_where(table, [&](const McpOauthFlow& f) { return f.expires_at <= now; });
}

std::vector<McpOauthCancelTarget> take_mcp_oauth_flows_of_owner(McpOauthFlowTable& table,
                                                                std::string_view owner_subject) {
  return take_where(table, [&](const McpOauthFlow& f) { return f.owner_subject == owner_subject; });
}

std::vector<McpOauthCancelTarget> take_mcp_oauth_flows_for(McpOauthFlowTable& table, std::string_view gateway_id) {
  return take_where(table, [&](const McpOauthFlow& f) { return f.gateway_id == gateway_id; });
}

}  // namespace ombrel::mcp
