#include "brokers/frames.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <span>
#include <tuple>
#include <variant>

#include "core/async/deadline_race.hpp"

namespace ombrel::brokers {

namespace asio = boost::asio;

namespace {

using Transfer = std::tuple<boost::system::error_code, std::size_t>;

// The transfer's outcome, or nullopt when the deadline came first (the
// transfer is then cancelled).
asio::awaitable<std::optional<Transfer>> before(asio::awaitable<Transfer> op, Deadline deadline, core::Clock& clock) {
  if (!deadline) co_return co_await std::move(op);
  co_return co_await core::before_deadline(std::move(op), clock, *deadline);
}

asio::awaitable<std::optional<Transfer>> read_exactly(BrokerSocket& socket, asio::mutable_buffer into,
                                                      Deadline deadline, core::Clock& clock) {
  return before(asio::async_read(socket, into, asio::as_tuple(asio::use_awaitable)), deadline, clock);
}

// A read that did not fill its buffer: the deadline, the end of the stream
// (named by where it fell) or the system's text.
std::optional<core::Error> read_failure(const std::optional<Transfer>& outcome, std::string_view eof_text) {
  if (!outcome) return core::Error(std::string(kFrameTimeout), core::ErrorCode::timeout);
  const auto& ec = std::get<0>(*outcome);
  if (ec == asio::error::eof) return core::Error(std::string(eof_text), core::ErrorCode::io);
  if (ec) {
    return core::Error(ec.message(), core::ErrorCode::io,
                       ec.category() == boost::system::system_category() ? ec.value() : 0);
  }
  return std::nullopt;
}

struct SentNow {
  std::size_t bytes = 0;
  boost::system::error_code ec;  // set for failures other than a full buffer
};

// One send of `pieces` that never waits; the socket's own mode is left
// alone.
SentNow send_without_waiting(BrokerSocket& socket, std::span<iovec> pieces) {
  msghdr message{};
  message.msg_iov = pieces.data();
  message.msg_iovlen = pieces.size();
  while (true) {
    const ssize_t n = ::sendmsg(socket.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return SentNow{static_cast<std::size_t>(n), {}};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SentNow{};
    return SentNow{0, boost::system::error_code(errno, boost::system::system_category())};
  }
}

}  // namespace

std::expected<std::size_t, boost::system::error_code> receive_available(BrokerSocket& socket, std::span<char> room) {
  while (true) {
    const ssize_t n = ::recv(socket.native_handle(), room.data(), room.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return std::unexpected(boost::system::error_code(asio::error::eof));
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  }
}

namespace {

// Writes `first` then `second`: most writes fit the socket's buffer at once,
// so that is tried without waiting, and the deadline is armed only for what
// is left.
asio::awaitable<std::expected<void, FrameWriteError>> write_two_until(BrokerSocket& socket, asio::const_buffer first,
                                                                      asio::const_buffer second, Deadline deadline,
                                                                      core::Clock& clock) {
  const std::size_t total = first.size() + second.size();
  std::array<iovec, 2> parts{iovec{const_cast<void*>(first.data()), first.size()},
                             iovec{const_cast<void*>(second.data()), second.size()}};
  const auto now = send_without_waiting(socket, parts);
  if (now.ec) co_return std::unexpected(FrameWriteError{FrameWriteFailure::io, now.ec.message()});
  const std::size_t taken = now.bytes;
  if (taken == total) co_return std::expected<void, FrameWriteError>{};
  std::array<asio::const_buffer, 2> pieces{first, second};
  if (taken < first.size()) {
    pieces[0] += taken;
  } else {
    pieces[0] = asio::const_buffer();
    pieces[1] += taken - first.size();
  }
  auto sent = co_await before(asio::async_write(socket, pieces, asio::as_tuple(asio::use_awaitable)), deadline, clock);
  if (!sent) co_return std::unexpected(FrameWriteError{FrameWriteFailure::deadline, {}});
  auto [ec, n] = *sent;
  if (ec) co_return std::unexpected(FrameWriteError{FrameWriteFailure::io, ec.message()});
  // The write stops early without an error only when the socket took nothing.
  if (taken + n < total) co_return std::unexpected(FrameWriteError{FrameWriteFailure::zero, {}});
  co_return std::expected<void, FrameWriteError>{};
}

}  // namespace

Deadline deadline_from(core::Clock::MonoTime start, core::Clock::Duration timeout) {
  if (timeout <= core::Clock::Duration::zero()) return start;
  if (timeout > core::Clock::MonoTime::max() - start) return std::nullopt;
  return start + timeout;
}

Deadline deadline_after(const core::Clock& clock, core::Clock::Duration timeout) {
  return deadline_from(clock.mono_now(), timeout);
}

asio::awaitable<core::Result<std::string>> read_frame_until(BrokerSocket& socket, std::size_t max_len,
                                                            Deadline deadline, core::Clock& clock) {
  std::array<unsigned char, 4> prefix{};
  auto head = co_await read_exactly(socket, asio::buffer(prefix), deadline, clock);
  if (auto failed = read_failure(head, kFrameHeaderEof)) co_return std::unexpected(std::move(*failed));
  const std::uint32_t len = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                            (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (len == 0 || len > max_len) co_return core::fail(std::string(kFrameSize), core::ErrorCode::invalid_input);

  // The length is announced before any byte of the frame is authenticated:
  // the buffer grows with what has arrived (each step at most doubles it),
  // so a peer that announces much and sends little holds little.
  std::string body;
  while (body.size() < len) {
    const std::size_t have = body.size();
    const std::size_t step = std::min<std::size_t>(len - have, std::max(kFrameFirstChunk, have));
    body.resize(have + step);
    auto rest = co_await read_exactly(socket, asio::buffer(body.data() + have, step), deadline, clock);
    if (auto failed = read_failure(rest, kFrameBodyEof)) co_return std::unexpected(std::move(*failed));
  }
  co_return body;
}

asio::awaitable<core::Result<std::string>> read_frame(BrokerSocket& socket, std::size_t max_len,
                                                      core::Clock::Duration timeout, core::Clock& clock) {
  return read_frame_until(socket, max_len, deadline_after(clock, timeout), clock);
}

std::expected<std::size_t, FrameWriteError> send_available(BrokerSocket& socket, std::string_view bytes) {
  std::array<iovec, 1> part{iovec{const_cast<char*>(bytes.data()), bytes.size()}};
  const auto now = send_without_waiting(socket, part);
  if (now.ec) return std::unexpected(FrameWriteError{FrameWriteFailure::io, now.ec.message()});
  return now.bytes;
}

asio::awaitable<std::expected<void, FrameWriteError>> wait_writable_until(BrokerSocket& socket, Deadline deadline,
                                                                          core::Clock& clock) {
  using Waited = std::tuple<boost::system::error_code>;
  auto wait = socket.async_wait(asio::socket_base::wait_write, asio::as_tuple(asio::use_awaitable));
  Waited waited;
  if (!deadline) {
    waited = co_await std::move(wait);
  } else {
    auto raced = co_await core::before_deadline(std::move(wait), clock, *deadline);
    if (!raced) co_return std::unexpected(FrameWriteError{FrameWriteFailure::deadline, {}});
    waited = *raced;
  }
  if (const auto& ec = std::get<0>(waited))
    co_return std::unexpected(FrameWriteError{FrameWriteFailure::io, ec.message()});
  co_return std::expected<void, FrameWriteError>{};
}

asio::awaitable<std::expected<void, FrameWriteError>> write_bytes_until(BrokerSocket& socket, std::string_view bytes,
                                                                        Deadline deadline, core::Clock& clock) {
  return write_two_until(socket, asio::buffer(bytes.data(), bytes.size()), asio::const_buffer(), deadline, clock);
}

asio::awaitable<std::expected<void, FrameWriteError>> write_frame_until(BrokerSocket& socket, std::string_view body,
                                                                        Deadline deadline, core::Clock& clock) {
  if (body.size() > kMaxFrameBody) co_return std::unexpected(FrameWriteError{FrameWriteFailure::too_large, {}});
  const auto len = static_cast<std::uint32_t>(body.size());
  std::array<char, 4> prefix{};
  put_length_prefix(prefix.data(), len);
  co_return co_await write_two_until(socket, asio::buffer(prefix), asio::buffer(body.data(), body.size()), deadline,
                                     clock);
}

}  // namespace ombrel::brokers
