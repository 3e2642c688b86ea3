#pragma once

// What a raw upgrade session (reply.hpp, RawUpgradeSession) receives once the
// 101 has been written: the client's socket and the bytes the server had
// already read past the request head. The socket stays the connection's: it
// is closed when the session returns, or at once when the server shuts down
// (pending operations then fail).

#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace ombrel::http {

struct RawUpgradedConnection {
  boost::asio::ip::tcp::socket& socket;
  // Feed these to the protocol before anything read from the socket.
  std::string received;
};

}  // namespace ombrel::http
