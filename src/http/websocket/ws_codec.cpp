#include "http/websocket/ws_codec.hpp"

#include "core/crypto/crypto.hpp"
#include "core/text/text.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace ombrel::http {

namespace asio = boost::asio;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::size_t kMaxHeader = 14;
constexpr std::size_t kMaxControlPayload = 125;

template <class Socket>
class SocketByteStream final : public WsByteStream {
 public:
  explicit SocketByteStream(Socket& socket) : socket_(socket) {
    error_code ignored;
    // Only the synchronous attempts below see this; asynchronous waits do not.
    socket_.non_blocking(true, ignored);
  }

  std::size_t read_now(asio::mutable_buffer buffer, error_code& ec) override {
    return socket_.read_some(buffer, ec);
  }
  std::size_t write_now(std::span<const asio::const_buffer> buffers, error_code& ec) override {
    return socket_.write_some(buffers, ec);
  }
  asio::awaitable<error_code> wait_readable() override {
    auto [ec] = co_await socket_.async_wait(Socket::wait_read, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<error_code> wait_writable() override {
    auto [ec] = co_await socket_.async_wait(Socket::wait_write, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  void cancel() override {
    error_code ignored;
    socket_.cancel(ignored);
  }
  void close() override {
    error_code ignored;
    socket_.shutdown(Socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

 private:
  Socket& socket_;
};

WsError fail(WsFailure failure, std::string detail) { return WsError{failure, std::move(detail)}; }

bool is_control(std::uint8_t opcode) { return (opcode & 0x08) != 0; }

void apply_mask(char* data, std::size_t length, const std::uint8_t* key) {
  // Eight bytes at a time: the key repeats every four.
  std::uint64_t wide;
  std::uint8_t pattern[8];
  for (int i = 0; i < 8; ++i) pattern[i] = key[i & 3];
  std::memcpy(&wide, pattern, 8);
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, data + i, 8);
    chunk ^= wide;
    std::memcpy(data + i, &chunk, 8);
  }
  for (; i < length; ++i) data[i] = static_cast<char>(data[i] ^ key[i & 3]);
}

}  // namespace

std::unique_ptr<WsByteStream> ws_byte_stream(asio::ip::tcp::socket& socket) {
  return std::make_unique<SocketByteStream<asio::ip::tcp::socket>>(socket);
}
std::unique_ptr<WsByteStream> ws_byte_stream(asio::local::stream_protocol::socket& socket) {
  return std::make_unique<SocketByteStream<asio::local::stream_protocol::socket>>(socket);
}

std::size_t ws_frame_header_size(std::size_t length, bool masked) {
  std::size_t size = 2;
  if (length > 0xFFFF) {
    size += 8;
  } else if (length > 125) {
    size += 2;
  }
  return size + (masked ? 4 : 0);
}

std::size_t ws_write_frame_header(std::uint8_t* out, WsKind kind, std::size_t length,
                                  std::optional<std::array<std::uint8_t, 4>> mask) {
  std::size_t at = 0;
  out[at++] = static_cast<std::uint8_t>(0x80 | static_cast<std::uint8_t>(kind));
  const std::uint8_t mask_bit = mask ? 0x80 : 0x00;
  if (length <= 125) {
    out[at++] = static_cast<std::uint8_t>(mask_bit | length);
  } else if (length <= 0xFFFF) {
    out[at++] = static_cast<std::uint8_t>(mask_bit | 126);
    out[at++] = static_cast<std::uint8_t>(length >> 8);
    out[at++] = static_cast<std::uint8_t>(length);
  } else {
    out[at++] = static_cast<std::uint8_t>(mask_bit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out[at++] = static_cast<std::uint8_t>(std::uint64_t(length) >> shift);
  }
  if (mask) {
    std::memcpy(out + at, mask->data(), 4);
    at += 4;
  }
  return at;
}

struct WsCodec::Frame {
  bool fin = true;
  std::uint8_t opcode = 0;
  std::string payload;
};

WsCodec::WsCodec(WsByteStream& stream, WsRole role, WsCodecLimits limits, std::string_view received,
                 core::Clock& clock)
    : stream_(stream), role_(role), limits_(limits), clock_(clock) {
  limits_.read_buffer = std::max<std::size_t>(limits_.read_buffer, 1);
  in_.resize(std::max(limits_.read_buffer, received.size()));
  if (!received.empty()) std::memcpy(in_.data(), received.data(), received.size());
  in_end_ = received.size();
}

std::expected<std::optional<WsCodec::Frame>, WsError> WsCodec::parse_frame() {
  const std::size_t have = in_end_ - in_begin_;
  if (have < 2) return std::nullopt;
  const auto* p = reinterpret_cast<const std::uint8_t*>(in_.data() + in_begin_);
  const bool fin = (p[0] & 0x80) != 0;
  const std::uint8_t opcode = p[0] & 0x0F;
  if ((p[0] & 0x70) != 0) return std::unexpected(fail(WsFailure::protocol, "reserved bits set"));
  if (opcode > 2 && (opcode < 8 || opcode > 10)) return std::unexpected(fail(WsFailure::protocol, "unknown opcode"));
  const bool masked = (p[1] & 0x80) != 0;
  if (role_ == WsRole::server && !masked) return std::unexpected(fail(WsFailure::protocol, "unmasked client frame"));
  if (role_ == WsRole::client && masked) return std::unexpected(fail(WsFailure::protocol, "masked server frame"));
  std::uint64_t length = p[1] & 0x7F;
  std::size_t header = 2;
  if (length == 126) {
    if (have < 4) return std::nullopt;
    length = (std::uint64_t(p[2]) << 8) | p[3];
    header = 4;
  } else if (length == 127) {
    if (have < 10) return std::nullopt;
    length = 0;
    for (int i = 0; i < 8; ++i) length = (length << 8) | p[2 + i];
    if ((length >> 63) != 0) return std::unexpected(fail(WsFailure::protocol, "frame length high bit set"));
    header = 10;
  }
  if (is_control(opcode)) {
    if (!fin) return std::unexpected(fail(WsFailure::protocol, "fragmented control frame"));
    if (length > kMaxControlPayload) return std::unexpected(fail(WsFailure::protocol, "control frame too long"));
    if (opcode == 8 && length == 1) return std::unexpected(fail(WsFailure::protocol, "close frame of one byte"));
  } else if (opcode == 0 && !partial_kind_) {
    return std::unexpected(fail(WsFailure::protocol, "continuation without a message"));
  } else if (opcode != 0 && partial_kind_) {
    return std::unexpected(fail(WsFailure::protocol, "new message inside a fragmented one"));
  }
  if (length > limits_.max_frame) return std::unexpected(fail(WsFailure::too_large, "frame too large"));
  if (!is_control(opcode) && (opcode == 0 ? partial_.size() : 0) + length > limits_.max_message) {
    return std::unexpected(fail(WsFailure::too_large, "message too large"));
  }
  const std::size_t key_size = masked ? 4 : 0;
  const std::size_t total = header + key_size + static_cast<std::size_t>(length);
  if (have < total) {
    // Room for the whole frame, so the reads that complete it land in place.
    if (in_.size() - in_begin_ < total) {
      std::memmove(in_.data(), in_.data() + in_begin_, have);
      in_begin_ = 0;
      in_end_ = have;
      if (in_.size() < total) in_.resize(total);
    }
    return std::nullopt;
  }
  Frame frame;
  frame.fin = fin;
  frame.opcode = opcode;
  const char* body = in_.data() + in_begin_ + header + key_size;
  frame.payload.assign(body, static_cast<std::size_t>(length));
  if (masked) apply_mask(frame.payload.data(), frame.payload.size(), p + header);
  in_begin_ += total;
  if (in_begin_ == in_end_) in_begin_ = in_end_ = 0;
  return frame;
}

std::expected<std::optional<WsMessage>, WsError> WsCodec::next_buffered() {
  while (true) {
    auto parsed = parse_frame();
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    if (!*parsed) return std::nullopt;
    Frame& frame = **parsed;
    WsMessage message;
    if (is_control(frame.opcode)) {
      message.kind = static_cast<WsKind>(frame.opcode);
      message.payload = std::move(frame.payload);
      return message;
    }
    if (frame.opcode != 0) {
      if (!frame.fin) {
        partial_kind_ = static_cast<WsKind>(frame.opcode);
        partial_ = std::move(frame.payload);
        continue;
      }
      message.kind = static_cast<WsKind>(frame.opcode);
      message.payload = std::move(frame.payload);
    } else {
      partial_ += frame.payload;
      if (!frame.fin) continue;
      message.kind = *partial_kind_;
      message.payload = std::move(partial_);
      partial_.clear();
      partial_kind_.reset();
    }
    if (message.kind == WsKind::text && !core::is_valid_utf8(message.payload)) {
      return std::unexpected(fail(WsFailure::protocol, "text message is not UTF-8"));
    }
    return message;
  }
}

std::expected<bool, WsError> WsCodec::pull_now() {
  if (in_begin_ != 0 && in_.size() - in_end_ < limits_.read_buffer) {
    std::memmove(in_.data(), in_.data() + in_begin_, in_end_ - in_begin_);
    in_end_ -= in_begin_;
    in_begin_ = 0;
  }
  if (in_.size() - in_end_ < limits_.read_buffer) in_.resize(in_end_ + limits_.read_buffer);
  error_code ec;
  std::size_t n = stream_.read_now(asio::buffer(in_.data() + in_end_, limits_.read_buffer), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return false;
  if (ec == asio::error::eof) {
    if (in_end_ != in_begin_ || partial_kind_) return std::unexpected(fail(WsFailure::io, "stream ended inside a frame"));
    return std::unexpected(fail(WsFailure::closed, "stream ended"));
  }
  if (ec) return std::unexpected(fail(WsFailure::io, ec.message()));
  in_end_ += n;
  return n != 0;
}

asio::awaitable<std::expected<WsMessage, WsError>> WsCodec::read() {
  while (true) {
    auto message = next_buffered();
    if (!message) co_return std::unexpected(std::move(message.error()));
    if (*message) co_return std::move(**message);
    auto pulled = pull_now();
    if (!pulled) co_return std::unexpected(std::move(pulled.error()));
    if (!*pulled) co_await stream_.wait_readable();
  }
}

std::array<std::uint8_t, 4> WsCodec::next_mask() {
  // Keys come from the CSPRNG, fetched 64 at a time.
  if (mask_used_ + 4 > mask_pool_.size()) {
    if (!core::try_random_bytes(std::span<unsigned char>(mask_pool_.data(), mask_pool_.size()))) {
      core::random_bytes(1);  // ends the process: an unpredictable key is not optional
    }
    mask_used_ = 0;
  }
  std::array<std::uint8_t, 4> key{};
  std::memcpy(key.data(), mask_pool_.data() + mask_used_, 4);
  mask_used_ += 4;
  return key;
}

std::optional<WsError> WsCodec::check_sendable(WsKind kind, std::size_t length) const {
  if (is_control(static_cast<std::uint8_t>(kind)) && length > kMaxControlPayload) {
    return fail(WsFailure::protocol, "control frame too long");
  }
  if (length > limits_.max_message || length > limits_.max_frame) return fail(WsFailure::too_large, "message too large");
  return std::nullopt;
}

asio::awaitable<std::expected<void, WsError>> WsCodec::send(const WsMessage& message) {
  return send(message.kind, message.payload);
}

asio::awaitable<std::expected<void, WsError>> WsCodec::send(WsKind kind, std::string_view payload) {
  const Outgoing one{kind, payload};
  co_return co_await send_views(std::span<const Outgoing>(&one, 1));
}

asio::awaitable<std::expected<void, WsError>> WsCodec::send_all(std::span<const WsMessage> messages) {
  outgoing_.clear();
  for (const auto& m : messages) outgoing_.push_back(Outgoing{m.kind, m.payload});
  co_return co_await send_views(outgoing_);
}

asio::awaitable<std::expected<void, WsError>> WsCodec::send_views(std::span<const Outgoing> messages) {
  const bool masked = role_ == WsRole::client;
  std::size_t total = 0;
  for (const auto& m : messages) {
    if (auto refused = check_sendable(m.kind, m.payload.size())) co_return std::unexpected(std::move(*refused));
    total += ws_frame_header_size(m.payload.size(), masked) + m.payload.size();
  }
  if (total > limits_.max_unwritten) {
    co_return std::unexpected(fail(WsFailure::too_large, "message exceeds the unwritten limit"));
  }
  parts_.clear();
  ends_.clear();
  std::size_t at = 0;
  if (masked) {
    // The frames are built whole: the payloads must be masked anyway.
    scratch_.resize(total);
    for (const auto& m : messages) {
      auto key = next_mask();
      at += ws_write_frame_header(scratch_.data() + at, m.kind, m.payload.size(), key);
      if (!m.payload.empty()) std::memcpy(scratch_.data() + at, m.payload.data(), m.payload.size());
      apply_mask(reinterpret_cast<char*>(scratch_.data() + at), m.payload.size(), key.data());
      at += m.payload.size();
      ends_.push_back(at);
    }
    parts_.push_back(asio::buffer(scratch_.data(), total));
  } else {
    // Headers in one buffer, payloads sent from where they are.
    scratch_.resize(messages.size() * kMaxHeader);
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const auto& m = messages[i];
      std::uint8_t* header = scratch_.data() + i * kMaxHeader;
      const std::size_t header_size = ws_write_frame_header(header, m.kind, m.payload.size(), std::nullopt);
      parts_.push_back(asio::buffer(header, header_size));
      if (!m.payload.empty()) parts_.push_back(asio::buffer(m.payload.data(), m.payload.size()));
      at += header_size + m.payload.size();
      ends_.push_back(at);
    }
  }
  co_return co_await write_frames(parts_, ends_);
}

// Writes `parts` whole. Each message (ending at the offsets in
// `message_ends`) has the send timeout from the moment it first has to wait.
asio::awaitable<std::expected<void, WsError>> WsCodec::write_frames(std::span<asio::const_buffer> parts,
                                                                   std::span<const std::size_t> message_ends) {
  constexpr std::size_t kMaxGather = 64;
  std::optional<core::Clock::MonoTime> deadline;
  std::size_t first = 0;
  std::size_t written = 0;
  std::size_t message = 0;
  while (first < parts.size()) {
    error_code ec;
    const std::size_t count = std::min(parts.size() - first, kMaxGather);
    std::size_t n = stream_.write_now(std::span<const asio::const_buffer>(parts.data() + first, count), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      if (!deadline) deadline = clock_.mono_now() + limits_.send_timeout;
      auto woke = co_await (stream_.wait_writable() || clock_.sleep_until(*deadline));
      if (woke.index() == 1) co_return std::unexpected(fail(WsFailure::timeout, "send deadline passed"));
      if (auto wait_ec = std::get<0>(woke)) co_return std::unexpected(fail(WsFailure::io, wait_ec.message()));
      continue;
    }
    if (ec) co_return std::unexpected(fail(WsFailure::io, ec.message()));
    written += n;
    while (message < message_ends.size() && written >= message_ends[message]) {
      ++message;
      deadline.reset();  // the next message has its own time
    }
    while (first < parts.size() && n >= parts[first].size()) n -= parts[first++].size();
    if (first < parts.size()) parts[first] += n;
  }
  co_return std::expected<void, WsError>{};
}

}  // namespace ombrel::http
