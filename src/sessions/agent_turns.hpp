#pragma once

// The one agent turn behind generated session titles and context summaries:
// the agent and a prompt, nothing else (no chat run, no events, no resumed
// session, no provider or model), answered with the agent's own
// configuration. The turn runs outside every store lock.

#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "sessions/session_records.hpp"

namespace ombrel::sessions {

// What a route answers when the service was built without a chat launcher:
// a turn cannot be made, and no title or summary is made up instead.
inline constexpr std::string_view kNoChatLauncherMessage = "Agent turns are unavailable: no chat launcher is set up";

// The turn's final answer text, or the launcher's error.
boost::asio::awaitable<ApiResult<std::string>> run_session_agent_turn(const SessionsContext& ctx,
                                                                      std::string agent_id, std::string prompt);

}  // namespace ombrel::sessions
