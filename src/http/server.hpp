#pragma once

#include "core/error.hpp"
#include "http/router.hpp"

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

struct ServerOptions {
  // Largest request head (request line and header fields); beyond it 431.
  std::size_t header_limit = 64 * 1024;
  // A keep-alive connection with no request for this long is closed; also the
  // time a client has to send a complete request head.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(75)};
  // A request body that makes no progress for this long ends the connection.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(60)};
  // A reply write that makes no progress for this long ends the connection.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(60)};
  // Bytes of pipelined requests held beyond the one being answered; a client
  // that sends more waits until earlier replies are written.
  std::size_t pipeline_buffer = 64 * 1024;
  int backlog = 128;
};

// HTTP/1.1 on the runtime. Every worker context accepts on the one listening
// socket; new connections go to the workers in turn, one coroutine per
// connection, and stay on their worker. (One socket shared by the workers
// rather than one SO_REUSEPORT socket each: no other process can join the
// port, and a port already taken is always refused.)
class Server {
 public:
  Server(core::Runtime& runtime, Router application, ServerOptions options = {});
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
  // are ended and WebSockets closed with "going away". Thread-safe, idempotent.
  void shutdown();

  // True once shut down and every connection has closed.
  bool drained() const;
  // Blocks until drained(). Not from a worker thread of the runtime.
  void wait();
  // The same, as a coroutine (for the start-up task).
  boost::asio::awaitable<void> async_wait();

  // Connections currently open.
  std::size_t connection_count() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace ombrel::http
