#pragma once

// The chat view's session list and the state of the discovery cache behind it:
// GET /api/chat-v3/sessions and GET /api/chat-v3/sessions/scan-state.

#include <boost/asio/awaitable.hpp>

#include "http/reply.hpp"
#include "http/request.hpp"
#include "sessions/session_records.hpp"

namespace ombrel::sessions {

boost::asio::awaitable<http::Reply> list_chat_v3_sessions(const SessionsContext& ctx, http::Request& request);
boost::asio::awaitable<http::Reply> get_chat_v3_scan_state(const SessionsContext& ctx, http::Request& request);

}  // namespace ombrel::sessions
