#pragma once

// The account side of a voice transport: once the owner has answered a voice
// request with its 101, the client's connection is upgraded here and the
// broker connection, without a second handshake, carries WebSocket traffic.
// Messages pass both ways unchanged under size, count and time limits until
// either side ends; then both connections are dropped and the concurrency
// permit goes back.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "brokers/account/account_client.hpp"
#include "core/time/clock.hpp"
#include "http/websocket/raw_upgrade.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"

namespace ombrel::brokers {

// What one direction may carry in a relay.
struct VoiceRelayDirection {
  std::size_t max_message = 98'304;
  std::uint64_t max_bytes = 0;     // payload bytes in all; close messages count none
  std::uint64_t max_messages = 0;  // messages of every kind
};

struct VoiceRelayLimits {
  VoiceRelayDirection client_to_broker{98'304, 125'829'120, 100'000};
  VoiceRelayDirection broker_to_client{98'304, 201'326'592, 200'000};
  std::size_t max_frame = 98'304;
  std::size_t client_read_buffer = 65'536;
  std::size_t broker_read_buffer = 16'384;
  // Nothing is buffered for writing; this bounds the frame one send has out.
  std::size_t max_unwritten = 196'608;
  // Per message sent, never scaled.
  core::Clock::Duration send_timeout = std::chrono::seconds(5);
  // The longest a relay lasts; the caller's authentication may end it sooner.
  core::Clock::Duration max_duration = std::chrono::seconds(900);

  // The longest relay multiplied by `duration_scale` (the configuration's
  // test duration scale, in (0, 1]), never below a millisecond; the send
  // timeout stays as it is.
  VoiceRelayLimits scaled(double duration_scale) const;
};

// Why a relay ended.
enum class VoiceRelayEnd {
  time_limit,
  client_closed,  // the client ended its stream, failed or broke the protocol
  broker_closed,  // the same on the broker side
  over_limit,     // a message over the size limit, or a direction's totals used up
  send_failed,    // a forward failed or took longer than the send timeout
  close_forwarded,
};

// Relays between the upgraded client connection (WebSocket server role) and
// the broker connection (client role) until either ends. Looks at the timer,
// then the client, then the broker, one message at a time. The relay lasts
// at most limits.max_duration and never past `hand_off.expires_at` (Unix
// seconds, read from `clock`'s wall time). On its end both connections are
// dropped and the permit released; no close message is sent but a forwarded
// one.
boost::asio::awaitable<VoiceRelayEnd> relay_owner_voice(http::RawUpgradedConnection& client,
                                                        AccountVoiceHandOff hand_off, core::Clock& clock,
                                                        VoiceRelayLimits limits);

// The 101 for the client's voice upgrade, naming the subprotocol the gate
// accepted (no Cache-Control); once the connection has switched it runs
// relay_owner_voice. If it never switches (the reply is dropped, the request
// is no valid upgrade, the 101 cannot be written), the permit is released and
// the broker connection closed all the same. `clock` must outlive the relay.
// The service passes VoiceRelayLimits{}.scaled(its duration scale).
http::Reply account_voice_upgrade_reply(const http::Request& request, AccountVoiceHandOff hand_off,
                                        core::Clock& clock, VoiceRelayLimits limits = {});

}  // namespace ombrel::brokers
