#pragma once

// Frames on the broker socket: a 4-byte big-endian length, then that many
// bytes of body. Every read and write runs against one deadline for the
// whole frame, taken from an injected clock.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"
#include "core/error.hpp"

namespace ombrel::brokers {

using BrokerSocket = boost::asio::local::stream_protocol::socket;

// When an operation gives up; nullopt never does.
using Deadline = std::optional<core::Clock::MonoTime>;

// `timeout` after `start`, or never when that instant is past what the clock
// can hold: an enormous timeout must not wrap round into one already passed.
Deadline deadline_from(core::Clock::MonoTime start, core::Clock::Duration timeout);
Deadline deadline_after(const core::Clock& clock, core::Clock::Duration timeout);

// Failure texts of the frame reader.
inline constexpr std::string_view kFrameSize = "frame size";
inline constexpr std::string_view kFrameHeaderEof = "unexpected end of file";
inline constexpr std::string_view kFrameBodyEof = "early eof";
inline constexpr std::string_view kFrameTimeout = "frame timeout";

// Reads one frame and returns its body. The announced length is checked
// against `max_len` (and against 0) before anything is allocated or read
// past the length; the body's buffer then grows with the bytes that arrive,
// never far past them, up to that length. Fails with one
// of the texts above, or the system's text for another input/output error
// (code io). A passed deadline has the code timeout.
boost::asio::awaitable<core::Result<std::string>> read_frame_until(BrokerSocket& socket, std::size_t max_len,
                                                                   Deadline deadline, core::Clock& clock);
boost::asio::awaitable<core::Result<std::string>> read_frame(BrokerSocket& socket, std::size_t max_len,
                                                             core::Clock::Duration timeout, core::Clock& clock);

// The largest body a length prefix can announce.
inline constexpr std::uint64_t kMaxFrameBody = 0xFFFF'FFFFu;

// The first piece of an announced body a reader makes room for; each further
// piece at most doubles what has arrived.
inline constexpr std::size_t kFrameFirstChunk = 64 * 1024;

// Why a frame was not written whole. Each side names these in its own words.
enum class FrameWriteFailure : std::uint8_t {
  too_large,  // the body does not fit the length prefix; nothing was written
  deadline,   // the deadline passed first
  zero,       // the socket accepted no bytes of what was left
  io,         // the socket refused (the system's text)
};

struct FrameWriteError {
  FrameWriteFailure failure = FrameWriteFailure::io;
  std::string system_text;  // for io
};

// Writes bytes that already carry their length prefixes (several frames
// encoded one after the other) before `deadline`, in as few system calls as
// the socket allows. Fails as write_frame_until does, never with too_large.
boost::asio::awaitable<std::expected<void, FrameWriteError>> write_bytes_until(BrokerSocket& socket,
                                                                               std::string_view bytes,
                                                                               Deadline deadline,
                                                                               core::Clock& clock);

// Waits until the socket can take more bytes, before `deadline`: fails with
// deadline, or io when the wait itself fails.
boost::asio::awaitable<std::expected<void, FrameWriteError>> wait_writable_until(BrokerSocket& socket,
                                                                                 Deadline deadline, core::Clock& clock);

// Sends as much of `bytes` as the socket takes at once, without waiting:
// how many went (0 when its buffer is full).
std::expected<std::size_t, FrameWriteError> send_available(BrokerSocket& socket, std::string_view bytes);

// Writes a frame's 4-byte big-endian length prefix at `at`.
inline void put_length_prefix(char* at, std::uint32_t len) {
  at[0] = static_cast<char>(len >> 24);
  at[1] = static_cast<char>(len >> 16);
  at[2] = static_cast<char>(len >> 8);
  at[3] = static_cast<char>(len);
}

// Reads what the socket holds now into `room`, without waiting: how many
// bytes came (0 when it holds none). The peer's end of the stream is
// boost::asio::error::eof; any other failure is the system's error.
std::expected<std::size_t, boost::system::error_code> receive_available(BrokerSocket& socket, std::span<char> room);

// Writes the length prefix and `body` before `deadline`.
boost::asio::awaitable<std::expected<void, FrameWriteError>> write_frame_until(BrokerSocket& socket,
                                                                               std::string_view body,
                                                                               Deadline deadline,
                                                                               core::Clock& clock);

}  // namespace ombrel::brokers
