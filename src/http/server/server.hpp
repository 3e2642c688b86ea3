#pragma once

#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "http/routing/router.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ombrel::core {
class Runtime;
}

namespace ombrel::http {

// Limits of a connection that speaks HTTP/2 (prior knowledge, plain TCP).
// The timeouts of ServerOptions apply there too: idle (no open stream),
// body (a request body that makes no progress) and write.
struct Http2Options {
  // Streams a client may have open at once; further ones are refused.
  std::uint32_t max_concurrent_streams = 100;
  // Largest header list of a request (names, values and 32 bytes per field,
  // as HTTP/2 counts them); beyond it 431.
  std::uint32_t max_header_list_size = 64 * 1024;
  // What a client may send on one stream, and on the whole connection,
  // before it has to wait for the server to take it in.
  std::uint32_t stream_window_size = 256 * 1024;
  std::uint32_t connection_window_size = 1024 * 1024;
  // Request bodies one connection may hold in memory across its streams (a
  // stream alone may always reach its route's limit); a stream that would
  // go beyond it is answered 503. The server-wide body budget applies too.
  std::size_t connection_body_budget = 8 * 1024 * 1024;
};

struct ServerOptions {
  // Largest request head (request line and header fields); beyond it 431.
  std::size_t header_limit = 64 * 1024;
  // A connection with no request for this long is closed.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  // A request head, once its first byte has arrived, must be complete within
  // this long; bytes trickling in do not extend it.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
  // A request body that makes no progress for this long ends the connection.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // A request body must also keep up on average: `body_grace` from its start
  // plus one second for every `body_min_rate` bytes received. Bytes trickling
  // in extend the deadline only by what they carry.
  std::chrono::milliseconds body_grace{std::chrono::seconds(30)};
  std::size_t body_min_rate = 16 * 1024;
  // Request bodies held in memory at once, all connections and streams
  // together; a body that does not fit is answered 503.
  std::size_t body_budget = std::size_t{256} << 20;
  // Open connections, in all and from one client address; a new connection
  // beyond either is closed at once. A total of 0 takes three quarters of the
  // process's descriptor limit.
  std::size_t max_connections = 0;
  std::size_t max_connections_per_address = 512;
  // A reply write that makes no progress for this long ends the connection.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // Bytes of pipelined requests held beyond the one being answered; a client
  // that sends more waits until earlier replies are written.
  std::size_t pipeline_buffer = 64 * 1024;
  int backlog = 128;
  Http2Options http2;

  // Every duration above multiplied by `scale` (black-box tests run the
  // real binary with shorter waits).
  ServerOptions scaled(double scale) const;
};

// HTTP/1.1 on the runtime, or HTTP/2 on a connection that opens with the
// HTTP/2 preface. Every worker context accepts on the one listening
// socket; new connections go to the workers in turn, one coroutine per
// connection, and stay on their worker. (One socket shared by the workers
// rather than one SO_REUSEPORT socket each: no other process can join the
// port, and a port already taken is always refused.)
class Server {
 public:
  // `clock` paces the accept loop's pauses and log lines and times wait_for.
  Server(core::Runtime& runtime, core::Clock& clock, Router application, ServerOptions options = {});
  ~Server();  // shuts down and waits for the drain when still running

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds a listener to host:port (port 0 picks a free one): tries each
  // address the text resolves to, with address reuse and the configured
  // backlog. The error text carries the system's reason.
  core::Result<void> listen(const std::string& host, std::uint16_t port);
  // The bound port (0 before listen()).
  std::uint16_t port() const;

  // Starts accepting on the runtime; the runtime must be running or started later.
  void start();

  // Stops accepting and closes the listener; idle connections close, requests
  // in flight are answered (then their connections close), open SSE streams
  // are ended and WebSockets closed with "going away". An HTTP/2 connection
  // gets GOAWAY and closes once its open streams have finished (SSE streams
  // are ended the same way). Thread-safe, idempotent.
  void shutdown();

  // Cancels the handlers still answering requests (after shutdown(), those
  // that did not finish in the time given them): the work they wait on is
  // cancelled, children they run are ended with their process groups, and
  // each request is answered 503. Blocking jobs they wait on run to their
  // end first. Thread-safe.
  void cancel_requests();

  // True once shut down and every connection has closed.
  bool drained() const;
  // Blocks until drained(). Not from a worker thread of the runtime.
  void wait();
  // As wait(), at most `limit` on the server's clock: whether it drained.
  bool wait_for(std::chrono::steady_clock::duration limit);
  // The same, as a coroutine (for the start-up task).
  boost::asio::awaitable<void> async_wait();

  // Connections currently open.
  std::size_t connection_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ombrel::http
