#pragma once

// The WebSocket framing (RFC 6455) over a byte stream that is already
// connected and past any opening handshake, in either role. Unlike
// http::WebSocket and http::WsClient it hides nothing: pings, pongs and close
// frames reach the caller as messages and nothing is answered by itself, so a
// relay can pass every message on exactly as it came. Sends are not
// buffered: a message is written out whole before send() returns.
//
// One reader and one writer at a time, both on the stream's executor.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/system/error_code.hpp>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/clock.hpp"

namespace ombrel::http {

// The few byte-stream operations the codec needs. Waits consume nothing, so
// a caller may race them against other waits and cancel the losers without
// losing bytes.
class WsByteStream {
 public:
  virtual ~WsByteStream() = default;
  // Reads what has arrived without waiting; `would_block` when nothing has.
  virtual std::size_t read_now(boost::asio::mutable_buffer buffer, boost::system::error_code& ec) = 0;
  // Writes what fits without waiting; `would_block` when nothing fits.
  virtual std::size_t write_now(std::span<const boost::asio::const_buffer> buffers, boost::system::error_code& ec) = 0;
  virtual boost::asio::awaitable<boost::system::error_code> wait_readable() = 0;
  virtual boost::asio::awaitable<boost::system::error_code> wait_writable() = 0;
  // Ends the pending waits (they complete with operation_aborted); the
  // stream stays usable.
  virtual void cancel() = 0;
  // Drops the connection at once; pending waits complete with an error.
  virtual void close() = 0;
};

// Adapters over the two kinds of socket the service hands over; the socket
// stays owned by the caller and must outlive the adapter.
std::unique_ptr<WsByteStream> ws_byte_stream(boost::asio::ip::tcp::socket& socket);
std::unique_ptr<WsByteStream> ws_byte_stream(boost::asio::local::stream_protocol::socket& socket);

enum class WsRole {
  server,  // expects masked frames, sends unmasked ones
  client,  // expects unmasked frames, masks its own
};

enum class WsKind : std::uint8_t { text = 1, binary = 2, close = 8, ping = 9, pong = 10 };

struct WsMessage {
  WsKind kind = WsKind::binary;
  // The whole message; for a close, its code and reason as they came.
  std::string payload;
};

enum class WsFailure {
  closed,     // the peer ended the stream between frames
  io,         // reading or writing failed, or the stream ended inside a frame
  protocol,   // the peer broke the framing rules
  too_large,  // a frame or message over its limit
  timeout,    // a send did not finish within its deadline
};

struct WsError {
  WsFailure failure = WsFailure::io;
  std::string detail;
};

struct WsCodecLimits {
  std::size_t max_frame = 16 * 1024 * 1024;
  std::size_t max_message = 16 * 1024 * 1024;
  // How much one read takes from the stream at most.
  std::size_t read_buffer = 16 * 1024;
  // The most one send may have waiting to be written (its whole frame, as
  // nothing is buffered); a bigger frame is refused before any byte goes.
  std::size_t max_unwritten = 32 * 1024 * 1024;
  // How long one send may take in all.
  core::Clock::Duration send_timeout = std::chrono::seconds(5);
};

// The length of the frame header for a payload of `length` bytes.
std::size_t ws_frame_header_size(std::size_t length, bool masked);
// Writes a final frame's header into `out` (at least 14 bytes); returns its
// length.
std::size_t ws_write_frame_header(std::uint8_t* out, WsKind kind, std::size_t length,
                                  std::optional<std::array<std::uint8_t, 4>> mask);

class WsCodec {
 public:
  // `received` holds bytes already read from the stream after the handshake;
  // they are parsed before anything new is read. `clock` times the send
  // deadline and must outlive the codec.
  WsCodec(WsByteStream& stream, WsRole role, WsCodecLimits limits, std::string_view received, core::Clock& clock);
  WsCodec(const WsCodec&) = delete;
  WsCodec& operator=(const WsCodec&) = delete;

  // The next whole message, waiting for it.
  boost::asio::awaitable<std::expected<WsMessage, WsError>> read();

  // For callers that watch several streams: a message complete in what has
  // been read already, without touching the stream; nothing when more bytes
  // are needed.
  std::expected<std::optional<WsMessage>, WsError> next_buffered();
  // Takes what the stream has now into the buffer, without waiting. False
  // when nothing had arrived; an error when the stream ended or failed.
  std::expected<bool, WsError> pull_now();
  // Waits until the stream has bytes (or has ended); consumes nothing.
  boost::asio::awaitable<void> wait_readable() { co_await stream_.wait_readable(); }

  // Writes `message` as one final frame within the send deadline. A message
  // kind that is not sendable as given (a control payload over 125 bytes) or
  // over the message limit fails without writing.
  boost::asio::awaitable<std::expected<void, WsError>> send(const WsMessage& message);
  boost::asio::awaitable<std::expected<void, WsError>> send(WsKind kind, std::string_view payload);
  // Writes `messages` back to back, each as one final frame, in as few
  // writes as the stream takes: the same bytes, and the same deadline for
  // each message, as sending them one by one. Checks every message before
  // writing any.
  boost::asio::awaitable<std::expected<void, WsError>> send_all(std::span<const WsMessage> messages);

  // Drops the stream (no close frame: send one first when wanted).
  void close() { stream_.close(); }

 private:
  struct Frame;
  std::expected<std::optional<Frame>, WsError> parse_frame();
  std::array<std::uint8_t, 4> next_mask();
  struct Outgoing {
    WsKind kind;
    std::string_view payload;
  };
  boost::asio::awaitable<std::expected<void, WsError>> send_views(std::span<const Outgoing> messages);
  std::optional<WsError> check_sendable(WsKind kind, std::size_t length) const;
  boost::asio::awaitable<std::expected<void, WsError>> write_frames(std::span<boost::asio::const_buffer> parts,
                                                                   std::span<const std::size_t> message_ends);

  WsByteStream& stream_;
  WsRole role_;
  WsCodecLimits limits_;
  core::Clock& clock_;
  std::vector<char> in_;
  std::size_t in_begin_ = 0;
  std::size_t in_end_ = 0;
  // A fragmented data message being put together.
  std::optional<WsKind> partial_kind_;
  std::string partial_;
  std::vector<std::uint8_t> scratch_;
  std::vector<boost::asio::const_buffer> parts_;
  std::vector<Outgoing> outgoing_;
  std::vector<std::size_t> ends_;
  std::array<std::uint8_t, 256> mask_pool_{};
  std::size_t mask_used_ = 256;
};

}  // namespace ombrel::http
