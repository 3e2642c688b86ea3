#pragma once

// The realtime session configuration of a direct call:
//   GET /api/collection/voice/sessions/:id/config
// An xai call's client sends it to xAI (through the relay) as its session
// update; it quotes the chat's conversation as it is at the moment of the
// request, so a client that reconnects later picks up what was said since.

#include <boost/asio/awaitable.hpp>

#include "calls/direct/direct_start.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

namespace ombrel::calls {

// {"config": <the xAI session object>} for an xai call, {"config": null} for
// any other; 404 with no body when the caller has no such direct call. Only
// marks the call as seen: no counter, ticket or queue changes.
boost::asio::awaitable<http::Reply> get_direct_voice_config(const CallsRoom& room, http::Request& request);

}  // namespace ombrel::calls
