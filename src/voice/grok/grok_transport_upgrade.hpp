#pragma once

// The client side of a relayed call's transport, from the route's 101 to the
// relay: once the upgrade has completed, the connection becomes a
// server-role WebSocket with the relay's limits (grok_client_socket) and the
// relay runs on it. An upgrade that has not completed within 5 seconds (the
// 101 not yet written, or the reply dropped unsent) is given up: the relay is
// dropped unrun, and with it whatever its starting state holds, the call's
// transport claim included.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string_view>

#include "core/time/clock.hpp"
#include "http/reply.hpp"
#include "voice/grok/grok_relay.hpp"

namespace ombrel::http {
class Request;
}

namespace ombrel::voice {

inline constexpr core::Clock::Duration kVoiceUpgradeLimit = std::chrono::seconds(5);

// Runs the relay on the upgraded client socket; what it captures is the
// relay's starting state.
using VoiceTransportRelay = std::function<boost::asio::awaitable<void>(RelaySocket&)>;

// The 101 reply for `request` naming `subprotocol`, whose session runs
// `relay` (run_voice_transport_upgrade). The 5-second limit is watched from
// `executor`. A request that is no valid WebSocket upgrade gets the
// framework's 400 and `relay` is dropped at once.
http::Reply voice_transport_upgrade(const http::Request& request, std::string_view subprotocol,
                                    VoiceTransportRelay relay, const boost::asio::any_io_executor& executor,
                                    core::Clock& clock);

}  // namespace ombrel::voice
