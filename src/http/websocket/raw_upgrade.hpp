#pragma once

// What a raw upgrade session (reply.hpp, RawUpgradeSession) receives once the
// 101 has been written: the client's socket and the bytes the server had
// already read past the request head. The socket stays the connection's: it
// is closed when the session returns, or at once when the server shuts down
// (pending operations then fail).

#include <boost/asio/ip/tcp.hpp>

#include <optional>
#include <string>

#include "http/reply.hpp"

namespace ombrel::http {

struct RawUpgradedConnection {
  boost::asio::ip::tcp::socket& socket;
  // Feed these to the protocol before anything read from the socket.
  std::string received;
};

// The plain-text 400 raw_websocket_upgrade (reply.hpp) would answer
// `request` with, for a route that must know before it commits to anything;
// nothing for a valid WebSocket upgrade.
std::optional<Reply> raw_websocket_upgrade_refusal(const Request& request);

}  // namespace ombrel::http
