#pragma once

// The client side of a WebSocket to a process on this machine (the agent
// service). Only loopback addresses are dialled, never through a proxy: the
// peer is a child of ours, and the URL carries its session token.
//
// One read and one write may be pending at the same time, both from
// coroutines on the executor that connected the socket; close() may be called
// from any thread.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"

namespace ombrel::http {

inline constexpr std::size_t kWsClientMaxMessage = 16 * 1024 * 1024;

struct WsClientOptions {
  // TCP connect and the upgrade together; on expiry the attempt fails with
  // "timed out after {N}s".
  std::chrono::milliseconds handshake_timeout{std::chrono::seconds(30)};
  // A message larger than this ends the connection.
  std::size_t max_message = kWsClientMaxMessage;
};

class WsClient {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };

  class Impl;
  explicit WsClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // Dials ws://<address>:<port><target> from the calling coroutine's
  // executor, which the socket keeps. `address` must be a loopback IP
  // literal ("127.0.0.1", "::1"); names are not resolved. Error texts never
  // contain the target (it may carry a token).
  static boost::asio::awaitable<core::Result<WsClient>> connect(std::string address, std::uint16_t port,
                                                                std::string target, WsClientOptions options = {});

  // The next whole data message; nothing once the connection is closed (by
  // either side), has failed, or a message exceeded the limit. Pings and
  // pongs are answered and skipped by the socket itself.
  boost::asio::awaitable<std::optional<Message>> read();
  // One text frame, written whole. False when the socket is closed or the
  // write failed.
  boost::asio::awaitable<bool> write_text(std::string data);
  // While held, small frames are gathered into full TCP segments; releasing
  // the hold sends what was gathered at once. For a writer that knows more
  // frames follow. Only on the socket's executor.
  void hold_frames(bool hold);
  // Ends the connection at once, without a closing handshake; pending reads
  // and writes complete with their failure. Safe from any thread.
  void close();

  // A reference that does not keep the socket (nor so its io_context's
  // work) alive, for an owner that only needs to end the connection.
  class Weak {
   public:
    Weak() = default;
    // close() on the socket if it still exists.
    void close() const;

   private:
    friend class WsClient;
    std::weak_ptr<Impl> impl_;
  };
  Weak weak() const;

  bool is_open() const;
  // The code of the close frame the peer sent, if one came.
  std::optional<std::uint16_t> peer_close_code() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ombrel::http
