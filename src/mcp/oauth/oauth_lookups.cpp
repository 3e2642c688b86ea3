#include "mcp/oauth/oauth_lookups.hpp"

namespace ombrel::mcp {

namespace {

using Error = McpOauthFlowError;

bool expired(const McpOauthFlow& flow, core::Clock::MonoTime now) { return now >= flow.expires_at; }

}  // namespace

std::expected<std::string, McpOauthFlowError> find_mcp_oauth_authorization_url(McpOauthFlowTable& table,
                                                                               std::string_view flow_id,
                                                                               std::string_view owner_subject,
                                                                               core::Clock::MonoTime now) {
  return table.locked([&](McpOauthFlowMap& flows) -> std::expected<std::string, McpOauthFlowError> {
    const auto it = flows.find(std::string(flow_id));
    if (it == flows.end()) return std::unexpected(Error::not_found);
    const McpOauthFlow& flow = it->second;
    if (expired(flow, now)) return std::unexpected(Error::expired);
    if (flow.owner_subject != owner_subject) return std::unexpected(Error::other_owner);
    if (flow.callback_consumed) return std::unexpected(Error::callback_consumed);
    if (!flow.authorization_url) return std::unexpected(Error::not_found);
    return *flow.authorization_url;
  });
}

std::expected<McpOauthCancelTarget, McpOauthFlowError> find_mcp_oauth_flow(
    McpOauthFlowTable& table, std::string_view flow_id, std::string_view owner_subject, std::string_view gateway_id,
    std::string_view profile_name, std::string_view server_name, core::Clock::MonoTime now) {
  return table.locked([&](McpOauthFlowMap& flows) -> std::expected<McpOauthCancelTarget, McpOauthFlowError> {
    const auto it = flows.find(std::string(flow_id));
    if (it == flows.end()) return std::unexpected(Error::not_found);
    const McpOauthFlow& flow = it->second;
    if (expired(flow, now)) return std::unexpected(Error::expired);
    if (flow.owner_subject != owner_subject) return std::unexpected(Error::other_owner);
    if (flow.gateway_id != gateway_id || flow.profile_name != profile_name || flow.server_name != server_name) {
      return std::unexpected(Error::scope_mismatch);
    }
    auto target = mcp_oauth_cancel_target(flow);
    if (!target) return std::unexpected(Error::not_found);
    return std::move(*target);
  });
}

std::expected<McpOauthCancelTarget, McpOauthFlowError> remove_mcp_oauth_flow(McpOauthFlowTable& table,
                                                                             std::string_view flow_id,
                                                                             std::string_view owner_subject,
                                                                             const McpOauthFlowScope& scope,
                                                                             core::Clock::MonoTime now) {
  return table.locked([&](McpOauthFlowMap& flows) -> std::expected<McpOauthCancelTarget, McpOauthFlowError> {
    const auto it = flows.find(std::string(flow_id));
    if (it == flows.end()) return std::unexpected(Error::not_found);
    if (expired(it->second, now)) return std::unexpected(Error::expired);
    if (auto matches = mcp_oauth_flow_matches_scope(it->second, owner_subject, scope); !matches) {
      return std::unexpected(matches.error());
    }
    auto target = mcp_oauth_cancel_target(it->second);
    flows.erase(it);
    if (!target) return std::unexpected(Error::not_found);
    return std::move(*target);
  });
}

std::expected<McpOauthCancelTarget, McpOauthFlowError> take_mcp_oauth_relay_flow(McpOauthFlowTable& table,
                                                                                 std::string_view owner_subject,
                                                                                 std::string_view state,
                                                                                 core::Clock::MonoTime now) {
  if (!is_valid_mcp_oauth_state(state)) return std::unexpected(Error::bad_state);
  return table.locked([&](McpOauthFlowMap& flows) -> std::expected<McpOauthCancelTarget, McpOauthFlowError> {
    McpOauthFlow* candidate = nullptr;
    for (auto& [id, flow] : flows) {
      if (flow.owner_subject != owner_subject || flow.callback_mode != McpOauthCallbackMode::relay ||
          flow.oauth_state != state) {
        continue;
      }
      if (candidate != nullptr) return std::unexpected(Error::bad_state);
      candidate = &flow;
    }
    if (candidate == nullptr) return std::unexpected(Error::bad_state);
    if (expired(*candidate, now)) return std::unexpected(Error::expired);
    if (candidate->callback_consumed) return std::unexpected(Error::callback_consumed);
    auto target = mcp_oauth_cancel_target(*candidate);
    if (!target) return std::unexpected(Error::not_found);
    candidate->callback_consumed = true;
    candidate->authorization_url.reset();
    candidate->oauth_state.reset();
    return std::move(*target);
  });
}

}  // namespace ombrel::mcp
