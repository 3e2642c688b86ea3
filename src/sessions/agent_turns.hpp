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


// The turn's final answer text, or the launcher's error.
boost::asio::awaitable<ApiResult<std::string>> run_session_agent_turn(const SessionsContext& ctx,
                                                                      std::string agent_id, std::string prompt);

}  // namespace ombrel::sessions
