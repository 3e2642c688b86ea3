#pragma once

// The projects RPC exchange with a gateway's agent service: one WebSocket
// under the gateway's base URL ("/api/ws?profile=...&token=..."), three
// read-only methods asked one at a time ("projects.list", "projects.tree",
// then "projects.project_sessions" for each of the first 24 tree projects),
// within one time budget from building the URL to the close. Nothing is
// retried and no partial answer is used: every failure is one
// ProjectsFailure. The URL (which carries the token) appears in no error.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/time/clock.hpp"
#include "http/websocket/provider_ws.hpp"
#include "projects/failure.hpp"

namespace ombrel::projects {

inline constexpr std::size_t kMaxRpcMessageBytes = 1'048'576;
inline constexpr int kMaxMessagesPerCall = 128;
inline constexpr std::size_t kMaxSessionCalls = 24;
inline constexpr std::size_t kMaxProjectIdBytes = 4096;
inline constexpr std::uint64_t kRpcSessionLimit = 200;
inline constexpr std::uint64_t kRpcPreviewLimit = 3;
inline constexpr std::chrono::seconds kRpcBudget{15};

struct ProjectsRpcData {
  nlohmann::json list;
  nlohmann::json tree;
  // By the raw project id of the tree.
  std::map<std::string, nlohmann::json> sessions;
};

struct ProjectsWsUrl {
  std::string url;
  // Plain ws to a host that is not loopback: the token was left out so it
  // never crosses the network in clear text.
  bool token_withheld = false;
};

// The endpoint under `base_url` (http -> ws, https -> wss; trailing "/" of
// the path dropped, then "/api/ws"; query and fragment replaced by
// profile=<profile>[&token=<token>]); none for a text that does not parse or
// another scheme.
std::optional<ProjectsWsUrl> projects_ws_url(std::string_view base_url, std::string_view profile,
                                             const std::optional<std::string>& token);

struct ProjectsRpcOptions {
  std::string base_url;
  std::string profile;
  std::optional<std::string> token;
  // Authorities for wss in place of the system's.
  std::optional<std::string> ca_file;
  http::ProxySettings proxy;
  // From building the URL to the close.
  core::Clock::Duration budget = kRpcBudget;
  // Told when the token was withheld from a plain ws URL.
  std::function<void()> on_token_withheld;
};

// The tree answer's "projects" array; malformed without one.
std::expected<const nlohmann::json*, ProjectsFailure> projects_key_holds_array(const nlohmann::json& value);

// One request on the open socket and its answer's "result" (any JSON value,
// null included). Pings are answered and skipped, as are other messages, up
// to 128 read.
boost::asio::awaitable<std::expected<nlohmann::json, ProjectsFailure>> call_projects_rpc(
    http::WsCodec& codec, std::uint64_t id, std::string_view method, const nlohmann::json& params);

boost::asio::awaitable<std::expected<ProjectsRpcData, ProjectsFailure>> fetch_projects_rpc_data(
    ProjectsRpcOptions options, core::Clock& clock);

}  // namespace ombrel::projects
