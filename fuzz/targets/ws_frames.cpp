// WebSocket frames as a peer sends them after the hand-over, read by the
// codec in the role and with the read step chosen by the first input byte.
// Beyond "no crash" it checks that
// - no message exceeds the limits (data over max_message, control over 125
//   bytes), and every text message is UTF-8;
// - the messages and the final failure are the same whether the bytes come
//   in steps of that size or all at once, so how reads happen to split the
//   stream never changes what is read.

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "http/websocket/ws_codec.hpp"

namespace {

using namespace ombrel;
namespace asio = boost::asio;

constexpr std::size_t kMaxFrame = 200;
constexpr std::size_t kMaxMessage = 500;

// The input as a stream that has everything at once and then ends.
class MemoryStream final : public http::WsByteStream {
 public:
  MemoryStream(std::string_view data, std::size_t step) : data_(data), step_(step) {}
  std::size_t read_now(asio::mutable_buffer buffer, boost::system::error_code& ec) override {
    if (at_ == data_.size()) {
      ec = asio::error::eof;
      return 0;
    }
    const std::size_t n = std::min({buffer.size(), step_, data_.size() - at_});
    std::memcpy(buffer.data(), data_.data() + at_, n);
    at_ += n;
    return n;
  }
  std::size_t write_now(std::span<const asio::const_buffer>, boost::system::error_code& ec) override {
    ec = asio::error::broken_pipe;
    return 0;
  }
  asio::awaitable<boost::system::error_code> wait_readable() override { co_return boost::system::error_code{}; }
  asio::awaitable<boost::system::error_code> wait_writable() override { co_return boost::system::error_code{}; }
  void cancel() override {}
  void close() override {}

 private:
  std::string_view data_;
  std::size_t step_;
  std::size_t at_ = 0;
};

struct Outcome {
  std::vector<http::WsMessage> messages;
  std::optional<http::WsFailure> failure;
};

Outcome read_all(std::string_view data, http::WsRole role, std::size_t step, std::size_t read_buffer) {
  MemoryStream stream(data, step);
  http::WsCodecLimits limits;
  limits.max_frame = kMaxFrame;
  limits.max_message = kMaxMessage;
  limits.read_buffer = read_buffer;
  http::WsCodec codec(stream, role, limits, {}, core::real_clock());
  Outcome out;
  while (true) {
    auto message = codec.next_buffered();
    if (!message) {
      out.failure = message.error().failure;
      return out;
    }
    if (*message) {
      out.messages.push_back(std::move(**message));
      continue;
    }
    auto pulled = codec.pull_now();
    if (!pulled) {
      out.failure = pulled.error().failure;
      return out;
    }
    FUZZ_CHECK(*pulled);  // the memory stream always has bytes or has ended
  }
}

}  // namespace

OMBREL_FUZZ_TARGET {
  if (size == 0) return 0;
  const auto role = (data[0] & 1) != 0 ? http::WsRole::client : http::WsRole::server;
  const std::size_t step = std::size_t(1) << ((data[0] >> 1) & 7);  // 1 to 128 bytes
  const std::string_view frames = fuzz::as_text(data + 1, size - 1);

  const Outcome stepped = read_all(frames, role, step, 1 + (data[0] >> 4));
  std::size_t delivered = 0;
  for (const auto& m : stepped.messages) {
    const bool control = static_cast<std::uint8_t>(m.kind) >= 8;
    FUZZ_CHECK(m.payload.size() <= (control ? 125 : kMaxMessage));
    if (m.kind == http::WsKind::text) FUZZ_CHECK(core::is_valid_utf8(m.payload));
    delivered += m.payload.size();
  }
  FUZZ_CHECK(delivered <= frames.size());

  const Outcome whole = read_all(frames, role, frames.size() + 1, frames.size() + 1);
  FUZZ_CHECK(whole.messages.size() == stepped.messages.size());
  for (std::size_t i = 0; i < whole.messages.size(); ++i) {
    FUZZ_CHECK(whole.messages[i].kind == stepped.messages[i].kind);
    FUZZ_CHECK(whole.messages[i].payload == stepped.messages[i].payload);
  }
  FUZZ_CHECK(whole.failure == stepped.failure);
  return 0;
}
