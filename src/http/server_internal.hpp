#pragma once

// Shared between the server's own sources only (acceptor, connections,
// WebSocket sessions). Pulls in Asio and Beast: never include it elsewhere.

#include "http/server.hpp"
#include "http/websocket.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

namespace ombrel::core {
class Runtime;
}

namespace ombrel::http {

namespace detail {

class Connection;

// The open connections of one worker context, touched only from its thread.
struct ConnectionSet {
  std::list<Connection*> connections;
};

// What a connection knows about the WebSocket it has handed itself to.
struct WebSocketHook {
  std::shared_ptr<WebSocket::Impl> impl;
  bool stop_requested = false;
};

// Runs the handshake with `request`, then the session; ends with the socket.
boost::asio::awaitable<void> run_websocket(boost::asio::ip::tcp::socket socket,
                                           boost::beast::http::request<boost::beast::http::string_body> request,
                                           Headers reply_headers, WebSocketSession session, WebSocketHook& hook);

// Closes the socket with "going away" as soon as no write is in progress.
void websocket_request_stop(const std::shared_ptr<WebSocket::Impl>& impl);

// Pieces a streamed body may have produced ahead of the peer, per stream.
inline constexpr std::size_t kStreamQueueLimit = 16;

// Carries a streamed body from its producer into `queue` for either
// transport; both ends run on the connection's thread. `wake` runs after each
// queued piece; a full queue waits on `space`, which the sender cancels when
// it takes pieces. Returns when the body ends or fails, or once `stop` is
// set; a failure is logged, never thrown.
boost::asio::awaitable<void> pump_stream_body(StreamBody& body, std::deque<std::string>& queue,
                                              boost::asio::steady_timer& space, const bool& stop,
                                              const std::function<void()>& wake);

// Asks a connection to finish: see Server::shutdown. Call on its own thread.
void request_connection_stop(Connection& connection);

boost::asio::awaitable<void> serve_connection(std::shared_ptr<Server::State> server,
                                              boost::asio::ip::tcp::socket socket, std::size_t set_index);

}  // namespace detail

struct Server::State {
  State(core::Runtime& rt, Router router, ServerOptions opts);

  core::Runtime& runtime;
  const Router app;
  const ServerOptions options;

  // One per worker context, all on the same listening socket (duplicated
  // descriptors), so accepting is spread over the workers like serving.
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
  std::atomic<std::size_t> accept_loops{0};
  std::atomic<std::size_t> next_worker{0};  // round-robin target for new connections
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> accept_done{false};  // every accept loop has ended
  std::atomic<std::size_t> connections{0};
  std::vector<std::unique_ptr<detail::ConnectionSet>> sets;  // one per worker context

  std::mutex mutex;
  std::condition_variable drained_cv;
  bool drained = false;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> drain_waiters;

  void connection_closed();
  void check_drained();
};

// Runs a request through the application for either transport. An exception
// that escapes the handler is logged and answered with a plain 500; it never
// reaches the connection.
boost::asio::awaitable<Reply> invoke_application(const Server::State& server, Request& request);

}  // namespace ombrel::http
