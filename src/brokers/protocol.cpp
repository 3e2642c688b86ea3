#include "brokers/protocol.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "auth/session.hpp"
#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "json/writer.hpp"

namespace ombrel::brokers {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kInvalidEnvelope = "invalid envelope";
constexpr std::string_view kStaleChallenge = "invalid or stale challenge";

std::unexpected<core::Error> refuse(std::string_view text, core::ErrorCode code = core::ErrorCode::invalid_input) {
  return core::fail(std::string(text), code);
}

bool clock_before_epoch(const core::Clock& clock) {
  return clock.wall_now().time_since_epoch() < core::Clock::WallTime::duration::zero();
}

// The owner's words for a frame it could not write; only the deadline's
// differ between the challenge and the response frames.
std::unexpected<core::Error> owner_write_failure(const FrameWriteError& e, std::string_view deadline_text) {
  switch (e.failure) {
    case FrameWriteFailure::too_large:
      return refuse("frame too large");
    case FrameWriteFailure::deadline:
      return refuse(deadline_text, core::ErrorCode::timeout);
    case FrameWriteFailure::zero:
    case FrameWriteFailure::io:
      break;
  }
  return refuse("connection closed", core::ErrorCode::io);
}

}  // namespace

core::Clock::Duration scale_wait(core::Clock::Duration d, double scale) {
  const auto scaled = std::chrono::duration_cast<core::Clock::Duration>(
      std::chrono::duration<double, core::Clock::Duration::period>(static_cast<double>(d.count()) * scale));
  return std::max<core::Clock::Duration>(scaled, std::chrono::milliseconds(1));
}

WireTimings WireTimings::scaled(double scale) const {
  if (!(scale > 0.0 && scale < 1.0)) return *this;
  WireTimings t = *this;
  t.response_write = scale_wait(response_write, scale);
  t.start_frame_wait = scale_wait(start_frame_wait, scale);
  t.next_frame_wait = scale_wait(next_frame_wait, scale);
  return t;
}

std::int64_t unix_seconds_or_zero(const core::Clock& clock) {
  return std::max<std::int64_t>(auth::unix_seconds(clock.wall_now()), 0);
}

bool timestamp_is_fresh(const core::Clock& clock, std::int64_t timestamp) {
  // The clock's seconds stay far from the ends of the range, so neither
  // bound can overflow; the stamp is never used in arithmetic.
  const std::int64_t now = unix_seconds_or_zero(clock);
  return timestamp >= now - kClockWindowSeconds && timestamp <= now + kClockWindowSeconds;
}

core::Result<void> verify_mac(std::string_view key, std::string_view tuple, std::string_view mac) {
  auto given = core::base64_decode(mac);
  if (!given) return refuse("invalid MAC encoding");
  const auto expected = core::hmac_sha256(key, tuple);
  if (!core::constant_time_equals(core::digest_bytes(expected), *given)) {
    return refuse("frame authentication failed", core::ErrorCode::permission);
  }
  return {};
}

std::string encode_wire_request(const records::WireRequest& request) { return json::to_text(request); }

// --- owner -------------------------------------------------------------------

asio::awaitable<core::Result<std::string>> issue_challenge(BrokerSocket& socket, std::string_view key,
                                                           core::Clock& clock, Deadline deadline,
                                                           EntropySource entropy) {
  std::array<unsigned char, kNonceBytes> nonce{};
  if (!entropy(nonce)) co_return refuse("entropy unavailable", core::ErrorCode::unavailable);
  if (clock_before_epoch(clock)) co_return refuse("clock unavailable", core::ErrorCode::unavailable);

  records::Challenge c;
  c.version = records::kBrokerProtocolVersion;
  c.challenge = core::base64_encode({reinterpret_cast<const char*>(nonce.data()), nonce.size()});
  c.timestamp = auth::unix_seconds(clock.wall_now());
  c.mac = records::sign_broker_array(key, records::challenge_mac_array(c));

  auto written = co_await write_frame_until(socket, json::to_text(c), deadline, clock);
  if (!written) co_return owner_write_failure(written.error(), "request deadline");
  co_return std::move(c.challenge);
}

asio::awaitable<core::Result<records::WireRequest>> read_wire_request(BrokerSocket& socket, core::Clock& clock,
                                                                      Deadline deadline) {
  auto body = co_await read_frame_until(socket, kWireRequestMaxBytes, deadline, clock);
  if (!body) {
    if (body.error().code == core::ErrorCode::timeout) co_return refuse("request deadline", core::ErrorCode::timeout);
    co_return refuse("invalid frame");
  }
  auto request = json::from_text<records::WireRequest>(*body);
  if (!request) co_return refuse("invalid frame");
  co_return std::move(*request);
}

core::Result<void> check_wire_request(const records::WireRequest& request, std::string_view key,
                                      std::string_view challenge, const core::Clock& clock) {
  if (request.version != records::kBrokerProtocolVersion) return refuse(kInvalidEnvelope);
  if (!core::is_uuid_text(request.request_id)) return refuse(kInvalidEnvelope);
  if (clock_before_epoch(clock)) return refuse("clock unavailable", core::ErrorCode::unavailable);
  if (!timestamp_is_fresh(clock, request.timestamp)) return refuse(kInvalidEnvelope);
  // The MAC covers the challenge this connection sent, so a request signed
  // for any other connection fails here.
  if (!verify_mac(key, json::dump(records::wire_request_mac_array(request, challenge)), request.mac)) {
    return refuse(kInvalidEnvelope, core::ErrorCode::permission);
  }
  return {};
}

asio::awaitable<core::Result<void>> write_response_frame(BrokerSocket& socket, std::string_view key,
                                                         const ResponseFrameParts& parts,
                                                         core::Clock::Duration timeout, core::Clock& clock) {
  // One deadline from the start of the call covers encoding and writing.
  const Deadline deadline = deadline_after(clock, timeout);
  records::Frame f;
  f.version = records::kBrokerProtocolVersion;
  f.request_id = parts.request_id;
  f.sequence = parts.sequence;
  f.type = parts.type;
  f.status = parts.status;
  if (parts.content_type) f.content_type.emplace(*parts.content_type);
  f.payload_base64 = core::base64_encode(parts.payload);
  f.mac = records::sign_broker_tuple(key, records::frame_mac_tuple(f));

  std::string body;
  body.reserve(f.payload_base64.size() + f.request_id.size() + f.type.size() +
               (f.content_type ? f.content_type->size() : 0) + 192);
  json::append_text(body, f);
  auto written = co_await write_frame_until(socket, body, deadline, clock);
  if (!written) co_return owner_write_failure(written.error(), "response write deadline");
  co_return core::Result<void>{};
}

// --- client ------------------------------------------------------------------

asio::awaitable<core::Result<records::Challenge>> read_challenge(BrokerSocket& socket, std::string_view key,
                                                                 core::Clock& clock) {
  auto body = co_await read_frame(socket, kChallengeMaxBytes, kHandshakeWindow, clock);
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto c = json::from_text<records::Challenge>(*body);
  if (!c) co_return refuse("invalid challenge JSON");
  if (c->version != records::kBrokerProtocolVersion) co_return refuse(kStaleChallenge);
  auto nonce = core::base64_decode(c->challenge);
  if (!nonce) co_return refuse("challenge base64");
  if (nonce->size() != kNonceBytes) co_return refuse(kStaleChallenge);
  if (!timestamp_is_fresh(clock, c->timestamp)) co_return refuse(kStaleChallenge);
  if (auto ok = verify_mac(key, json::dump(records::challenge_mac_array(*c)), c->mac); !ok) {
    co_return std::unexpected(std::move(ok.error()));
  }
  co_return std::move(*c);
}

asio::awaitable<core::Result<void>> write_wire_request(BrokerSocket& socket, const records::WireRequest& request,
                                                       core::Clock& clock) {
  const Deadline deadline = deadline_after(clock, kHandshakeWindow);
  const std::string body = encode_wire_request(request);
  if (body.size() > kWireRequestMaxBytes) co_return refuse("frame too large");
  auto written = co_await write_frame_until(socket, body, deadline, clock);
  if (!written) {
    switch (written.error().failure) {
      case FrameWriteFailure::too_large:
        co_return refuse("frame too large");
      case FrameWriteFailure::deadline:
        co_return refuse("write timeout", core::ErrorCode::timeout);
      case FrameWriteFailure::zero:
        co_return refuse("write zero", core::ErrorCode::io);
      case FrameWriteFailure::io:
        co_return core::fail(std::move(written.error().system_text), core::ErrorCode::io);
    }
  }
  co_return core::Result<void>{};
}

asio::awaitable<core::Result<records::Frame>> read_response_frame(BrokerSocket& socket, std::string_view key,
                                                                  std::string_view request_id, std::uint64_t sequence,
                                                                  std::size_t max_len, core::Clock::Duration timeout,
                                                                  core::Clock& clock) {
  auto body = co_await read_frame(socket, max_len, timeout, clock);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return check_response_frame(*body, key, request_id, sequence);
}

namespace {

// The frame's members against what is expected, before its MAC.
core::Result<records::Frame> decode_response_frame(std::string_view body, std::string_view request_id,
                                                   std::uint64_t sequence) {
  auto f = json::from_text<records::Frame>(body);
  if (!f) return refuse("invalid frame JSON");
  if (f->version != records::kBrokerProtocolVersion || f->request_id != request_id || f->sequence != sequence) {
    return refuse("response request/sequence mismatch");
  }
  return std::move(*f);
}

}  // namespace

core::Result<records::Frame> check_response_frame(std::string_view body, std::string_view key,
                                                  std::string_view request_id, std::uint64_t sequence) {
  auto f = decode_response_frame(body, request_id, sequence);
  if (!f) return f;
  if (auto ok = verify_mac(key, records::frame_mac_tuple(*f), f->mac); !ok) return std::unexpected(std::move(ok.error()));
  return f;
}

ResponseFrameChecker::ResponseFrameChecker(std::string_view key) : mac_(std::make_unique<core::HmacSha256>(key)) {}

ResponseFrameChecker::~ResponseFrameChecker() = default;

core::Result<records::Frame> ResponseFrameChecker::check(std::string_view body, std::string_view request_id,
                                                         std::uint64_t sequence) {
  auto f = decode_response_frame(body, request_id, sequence);
  if (!f) return f;
  // verify_mac's steps, under the key set up once.
  auto given = core::base64_decode(f->mac);
  if (!given) return refuse("invalid MAC encoding");
  mac_->update(records::frame_mac_tuple(*f));
  const auto expected = mac_->finish();
  if (!core::constant_time_equals(core::digest_bytes(expected), *given)) {
    return refuse("frame authentication failed", core::ErrorCode::permission);
  }
  return f;
}

}  // namespace ombrel::brokers
