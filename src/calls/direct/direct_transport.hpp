#pragma once

// The relayed transport of a direct xai call:
//   GET /api/collection/voice/sessions/:id/transport   (WebSocket)
// The client offers "om-voice.<ticket>" as its subprotocol; the route finds
// the call, checks it again under the broker's locks, claims the transport
// with the ticket and hands the socket to the relay (voice/direct_transport.hpp),
// which reads the call's chat for its instructions. Relayed from an account
// instance through the owner broker, the socket arrives later through the
// request's OwnerVoiceUpgrade instead of an HTTP upgrade. Every refusal is a
// bare status.

#include <boost/asio/awaitable.hpp>

#include "calls/direct/direct_start.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "http/routing/router.hpp"
#include "voice/direct/direct_transport.hpp"

namespace ombrel::calls {

inline constexpr std::string_view kVoiceTransportProtocolPrefix = "om-voice.";

// The ticket of a transport subprotocol: "om-voice." and a UUID, 45 visible
// ASCII characters (a tab allowed); nothing otherwise.
std::optional<std::string_view> transport_ticket_of(std::string_view subprotocol);

// The relay's preparation over the room' chats and credential resolver.
voice::GrokRelayDeps grok_relay_deps(const CallsRoom& room);

boost::asio::awaitable<http::Reply> open_direct_voice_transport(const CallsRoom& room, http::Request& request);

}  // namespace ombrel::calls
