#pragma once

// The MCP OAuth flow table: the bookkeeping of the OAuth flows this service
// started on its gateways (the exchange itself runs on the gateway). One
// process-wide in-memory table of at most 256 flows, each living a fixed
// time from its registration; never persisted. Its mutex is held only for
// in-memory work: callers cancel what they take out after releasing it.

#include "core/time/clock.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace ombrel::mcp {

inline constexpr std::size_t kMaxMcpOauthFlows = 256;
inline constexpr std::chrono::seconds kMcpOauthFlowLife{600};
inline constexpr std::size_t kMaxMcpOauthRemoteFlowIdBytes = 128;
inline constexpr std::size_t kMaxMcpOauthUrlBytes = 2048;
inline constexpr std::size_t kMaxMcpOauthStateBytes = 2048;

enum class McpOauthCallbackMode : std::uint8_t { backend = 0, relay = 1 };

// "backend" or "relay".
std::string_view mcp_oauth_callback_mode_text(McpOauthCallbackMode mode);
// The mode of exactly "backend" or "relay".
std::optional<McpOauthCallbackMode> parse_mcp_oauth_callback_mode(std::string_view text);

struct McpOauthFlowScope {
  std::string gateway_id;
  std::string profile_name;
  std::string server_name;
  std::string gateway_base_url;
  friend bool operator==(const McpOauthFlowScope&, const McpOauthFlowScope&) = default;
};

struct McpOauthFlow {
  std::string owner_subject;
  std::string gateway_id;
  std::string profile_name;
  std::string server_name;
  std::string gateway_base_url;
  std::optional<std::string> remote_flow_id;
  std::optional<std::string> authorization_url;
  std::optional<std::string> oauth_state;
  core::Clock::MonoTime expires_at{};
  McpOauthCallbackMode callback_mode = McpOauthCallbackMode::backend;
  bool callback_consumed = false;

  McpOauthFlowScope scope() const { return {gateway_id, profile_name, server_name, gateway_base_url}; }
};

// What a flow becomes when it leaves the table and must be cancelled on its
// gateway.
struct McpOauthCancelTarget {
  std::string gateway_id;
  std::string profile_name;
  std::string server_name;
  std::string gateway_base_url;
  std::string remote_flow_id;
  McpOauthCallbackMode callback_mode = McpOauthCallbackMode::backend;

  McpOauthFlowScope scope() const { return {gateway_id, profile_name, server_name, gateway_base_url}; }
  friend bool operator==(const McpOauthCancelTarget&, const McpOauthCancelTarget&) = default;
};

enum class McpOauthFlowError : std::uint8_t {
  // No such flow; also a broken authorization URL given to attach, or a
  // lookup that needs a remote flow id the flow lacks.
  not_found = 0,
  other_owner = 1,
  scope_mismatch = 2,
  // A state breaking its rule, or no single relay flow matching a callback.
  bad_state = 3,
  expired = 4,
  callback_consumed = 5,
  state_for_backend_flow = 6,
  bad_remote_flow_id = 7,
  table_full = 8,
};

using McpOauthFlowMap = std::unordered_map<std::string, McpOauthFlow>;

class McpOauthFlowTable {
 public:
  // `ttl` is the flows' lifetime (start-up scales it for tests).
  explicit McpOauthFlowTable(core::Clock::Duration ttl = kMcpOauthFlowLife, std::size_t max_flows = kMaxMcpOauthFlows)
      : ttl_(ttl), max_flows_(max_flows) {}
  McpOauthFlowTable(const McpOauthFlowTable&) = delete;
  McpOauthFlowTable& operator=(const McpOauthFlowTable&) = delete;

  core::Clock::Duration ttl() const { return ttl_; }
  std::size_t max_flows() const { return max_flows_; }

  // Runs `fn` on the flows under the table's mutex. `fn` does in-memory work
  // only: no gateway call, no wait, no other lock. std::mutex is never
  // poisoned, so a holder that threw leaves the table usable.
  template <class F>
  decltype(auto) locked(F&& fn) {
    std::lock_guard lock(mutex_);
    return fn(flows_);
  }

  std::size_t size() {
    std::lock_guard lock(mutex_);
    return flows_.size();
  }

 private:
  std::mutex mutex_;
  McpOauthFlowMap flows_;
  const core::Clock::Duration ttl_;
  const std::size_t max_flows_;
};

// Which flows of the owner a new start replaces.
enum class McpOauthSupersede : std::uint8_t {
  // Another gateway or another profile.
  other_context,
  // The same four scope texts.
  same_scope,
};

// 1 to 128 bytes of ASCII letters, digits, "-", ".", ":" and "_".
bool is_valid_mcp_oauth_remote_flow_id(std::string_view id);
// 1 to 2048 bytes without a control character (below 32, 127, 128 to 159).
bool is_valid_mcp_oauth_state(std::string_view state);
// An absolute http(s) URL of at most 2048 bytes with a host, no user name,
// password or fragment, and no query parameter (form-decoded, name
// lower-cased) that carries a credential ("code", "token", "client_secret",
// ...).
bool validate_mcp_oauth_authorization_url(std::string_view url);

// The flow's cancel target; none without a remote flow id.
std::optional<McpOauthCancelTarget> mcp_oauth_cancel_target(const McpOauthFlow& flow);

// Owner first (error 1), then the four scope texts (error 2).
std::expected<void, McpOauthFlowError> mcp_oauth_flow_matches_scope(const McpOauthFlow& flow,
                                                                    std::string_view owner_subject,
                                                                    const McpOauthFlowScope& scope);

// A new flow id (a random version 4 UUID, lower-case), or error 8 when the
// table is full (expired flows not yet taken out count).
std::expected<std::string, McpOauthFlowError> register_mcp_oauth_flow(McpOauthFlowTable& table,
                                                                      std::string_view owner_subject,
                                                                      const McpOauthFlowScope& scope,
                                                                      McpOauthCallbackMode mode,
                                                                      core::Clock::MonoTime now);

// Stores the gateway's answer on the flow. Tests, in order: the URL rule
// (0), the state rule (3), the remote id rule (7), the flow (0), owner and
// scope (1, 2), a state for a backend flow (6). Expiry is not looked at.
std::expected<void, McpOauthFlowError> attach_mcp_oauth_remote_flow(
    McpOauthFlowTable& table, std::string_view flow_id, std::string_view owner_subject,
    const McpOauthFlowScope& scope, std::string_view remote_flow_id, std::string_view authorization_url,
    const std::optional<std::string>& state);

std::vector<McpOauthCancelTarget> take_superseded_mcp_oauth_flows(McpOauthFlowTable& table,
                                                                  std::string_view owner_subject,
                                                                  const McpOauthFlowScope& scope,
                                                                  McpOauthSupersede which);

// Every flow whose expiry is not later than `now`, of any owner.
std::vector<McpOauthCancelTarget> take_expired_mcp_oauth_flows(McpOauthFlowTable& table, core::Clock::MonoTime now);

// Every flow of one owner (a sign-out), under one hold of the lock.
std::vector<McpOauthCancelTarget> take_mcp_oauth_flows_of_owner(McpOauthFlowTable& table,
                                                                std::string_view owner_subject);

// Every flow of one gateway (byte for byte), whatever its owner or state.
std::vector<McpOauthCancelTarget> take_mcp_oauth_flows_for(McpOauthFlowTable& table, std::string_view gateway_id);

}  // namespace ombrel::mcp
