#pragma once

// The relaying half of a direct xAI call: from the client's upgraded
// WebSocket to xAI's realtime WebSocket and back, every event through the
// codec (grok_codec.hpp), under the call's size, rate and time limits, until
// either side stops or the call's watch says the call may no longer be
// relayed. It sends nothing of its own to either side (no close frame, no
// error event) and logs nothing: the end shows as both sockets closing.
//
// What the call IS (its lookup, permission checks, credential and the
// session object) is the caller's: it hands in the session object, the
// credential's token and a watch; dropping the sockets and giving the
// transport back is left to the caller's scope.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/time/clock.hpp"
#include "core/watch.hpp"
#include "http/websocket/provider_ws.hpp"
#include "http/websocket/raw_upgrade.hpp"
#include "http/websocket/ws_codec.hpp"

namespace ombrel::voice {

// The WebSocket settings of both sockets of a relayed call: 98,304-byte
// messages and frames, 16 KiB reads, nothing buffered, at most 196,608 bytes
// unsent, 5 s for each send.
http::WsCodecLimits grok_socket_limits();

// A connected stream and its codec, owned together.
struct RelaySocket {
  std::unique_ptr<http::WsByteStream> stream;
  std::unique_ptr<http::WsCodec> codec;
  void close() {
    if (stream) stream->close();
  }
};

// The client's side in the server role over a completed upgrade: the HTTP
// connection's socket (with the bytes read past the request) or the owner
// broker's hand-over socket.
RelaySocket grok_client_socket(http::RawUpgradedConnection& connection, core::Clock& clock);
RelaySocket grok_client_socket(boost::asio::local::stream_protocol::socket& socket,
                               core::Clock& clock);

// xAI's realtime endpoint on the host of the xAI API address: wss for https,
// ws for http on a loopback host (a stand-in); nothing for anything else.
std::optional<std::string> grok_realtime_url(std::string_view api_url);

// {"session": session, "type": "session.update"}, compact, keys in byte order.
std::string grok_session_update(const nlohmann::json& session);

struct GrokRelayTimers {
  core::Clock::Duration setup = std::chrono::seconds(10);
  core::Clock::Duration readiness = std::chrono::seconds(10);
  // The whole relaying phase, connecting included.
  core::Clock::Duration relay = std::chrono::seconds(900);
};

struct GrokRelayUpstream {
  // The realtime endpoint (grok_realtime_url).
  std::string url;
  // The client secret, offered as "xai-client-secret." + token.
  std::string token;
  std::optional<std::string> ca_file;
  http::ProxySettings proxy;
};

// Why a relay ended; for tests and counters, never shown to anyone.
enum class GrokRelayEnd {
  watch,           // the call may no longer be relayed
  time_limit,      // the relaying phase's limit
  bad_setup,       // a session update over 96 KiB or a token unfit for a header
  connect_failed,  // xAI could not be reached or refused the handshake
  send_failed,     // a send took longer than its limit or failed
  not_ready,       // xAI did not confirm the session in time
  client_limit,    // the client broke a size or rate limit
  grok_limit,      // xAI broke a size or rate limit
  client_refused,  // the codec refused a client event
  grok_rejected,   // the codec rejected an xAI event
  client_ended,    // the client's stream ended or failed, or a close/binary frame came
  grok_ended,      // the same on xAI's side
  no_credential,   // no xAI client secret could be had
  call_changed,    // the call was replaced or may no longer be used before connecting
};

// Connects to xAI, sends the session update and relays until an end. The
// watch is raced against the whole relay (it is polled first) and ends it
// when it finishes.
boost::asio::awaitable<GrokRelayEnd> relay_grok_session(http::WsCodec& client, std::string session_update,
                                                        GrokRelayUpstream upstream,
                                                        std::function<boost::asio::awaitable<void>()> watch,
                                                        core::Clock& clock,
                                                        GrokRelayTimers timers = {});

// How long the call may still be relayed, asked on every pass of a watch;
// nothing when it may not be relayed any more.
using CallValidity = std::function<boost::asio::awaitable<std::optional<core::Clock::Duration>>()>;

// The watch loop: finishes when the call's end signal is true, changes or
// loses its sender, or when `validity` says the call is over; asks at least
// every 100 ms.
boost::asio::awaitable<void> watch_call_end(core::WatchReceiver<bool> end_signal, CallValidity validity,
                                            core::Clock& clock);

}  // namespace ombrel::voice
