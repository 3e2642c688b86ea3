#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/redacted_text.hpp"

namespace ombrel::http {

// The server side of an accepted WebSocket, handed to a route's session.
// One read and one write may be pending at a time; writes from one session
// are sent in order. Use it only from the session's own executor.
class WebSocket {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };

  class Impl;
  explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  // The next whole message; nothing once the socket is closed (by the peer,
  // by close(), by server shut-down) or has failed.
  boost::asio::awaitable<std::optional<Message>> read();
  // False when the socket is closed or the write failed.
  // Text frames carry service data, so they take core::RedactedText (from
  // the redaction module, or a literal); binary frames are media.
  boost::asio::awaitable<bool> write_text(core::RedactedText data);
  boost::asio::awaitable<bool> write_text(core::FixedText data) { return write_text(core::RedactedText(data)); }
  boost::asio::awaitable<bool> write_binary(std::string data);
  // Sends a close frame (normal closure by default) and waits for the peer's.
  boost::asio::awaitable<void> close(std::uint16_t code = 1000, std::string reason = {});

  bool is_open() const;
  // The code of the close frame the peer sent, if one came.
  std::optional<std::uint16_t> peer_close_code() const;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace ombrel::http
