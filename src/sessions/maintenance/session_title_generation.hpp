#pragma once

// POST /api/sessions/generate-name behind the route: a placeholder-named
// session gets a title from its own agent, cleaned, or else one derived from
// the words of the first message.

#include <string>

#include <boost/asio/awaitable.hpp>

#include "sessions/listing/session_payloads.hpp"
#include "sessions/session_records.hpp"

namespace ombrel::sessions {

// The session's name after the request: the new title when one was set, the
// name the session holds now when none could be (or another was given during
// the turn), and the unchanged name of a session that had a real one. The
// store is saved in every case that gets that far. A failed turn is written
// as "[WARN] LLM session title generation failed: ApiError(...)" and falls
// back to the derived title.
boost::asio::awaitable<ApiResult<std::string>> generate_session_title(const SessionsContext& ctx,
                                                                      GenerateSessionNamePayload payload);

}  // namespace ombrel::sessions
