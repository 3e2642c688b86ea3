#pragma once

// The session routes under /api/sessions: list, create, read, change,
// delete, the messages view, maintenance and statistics, generated names and
// context summaries.

#include <boost/asio/awaitable.hpp>

#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "sessions/session_records.hpp"

namespace ombrel::sessions {

boost::asio::awaitable<http::Reply> list_sessions(const SessionsContext& ctx, http::Request& request);
boost::asio::awaitable<http::Reply> create_session(const SessionsContext& ctx, http::Request& request);
boost::asio::awaitable<http::Reply> get_session(const SessionsContext& ctx, http::Request& request);
boost::asio::awaitable<http::Reply> update_session(const SessionsContext& ctx, http::Request& request);
boost::asio::awaitable<http::Reply> list_session_messages(const SessionsContext& ctx, http::Request& request);
boost::asio::awaitable<http::Reply> prune_sessions(const SessionsContext& ctx, http::Request& request);
boost::asio::awaitable<http::Reply> optimize_sessions(const SessionsContext& ctx, http::Request& request);
boost::asio::awaitable<http::Reply> get_session_stats(const SessionsContext& ctx, http::Request& request);
boost::asio::awaitable<http::Reply> delete_session(const SessionsContext& ctx, http::Request& request);
boost::asio::awaitable<http::Reply> generate_session_name(const SessionsContext& ctx, http::Request& request);
boost::asio::awaitable<http::Reply> generate_context_summary(const SessionsContext& ctx, http::Request& request);

// Registers the routes above. The literal paths (stats, prune, optimize,
// generate-name) win over :session_id by the router's rule. GET and POST
// /api/sessions are marked as members of the owner broker's route set, and
// so are deletion, naming, context summaries and the two chat-v3 discovery
// routes registered here.
void register_session_routes(http::Router& router, SessionsContext ctx);

}  // namespace ombrel::sessions
