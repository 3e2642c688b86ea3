#pragma once

// HTTP/2 with prior knowledge on the service port, for the server's own
// sources only (the connection hands itself over here). Pulls in Asio: never
// include it elsewhere.

#include "http/server/server.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace ombrel::http::detail {

// What a client speaking HTTP/2 without negotiation sends first.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

class Http2Session;

// What a connection knows about the HTTP/2 session it has handed itself to.
struct Http2Hook {
  std::shared_ptr<Http2Session> session;
  bool stop_requested = false;
};

// Serves the connection as HTTP/2 until it closes. `received` holds what was
// already read from the socket (the preface and whatever followed it).
// Returns once the socket is closed and every request it dispatched has been
// answered or dropped.
boost::asio::awaitable<void> run_http2(std::shared_ptr<Server::State> server, boost::asio::ip::tcp::socket socket,
                                       std::string received, std::string remote_ip, std::uint16_t remote_port,
                                       Http2Hook& hook);

// Sends GOAWAY and lets the open streams finish; endless streams (SSE) are
// ended. Call on the connection's thread.
void http2_request_stop(const std::shared_ptr<Http2Session>& session);

// Cancels the handlers of every request the session has in the application.
void http2_cancel_requests(const std::shared_ptr<Http2Session>& session);

}  // namespace ombrel::http::detail
