#include "brokers/protocol.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <span>

#include <nlohmann/json.hpp>

#include "auth/sessions/session.hpp"
#include "brokers/deadline_watch.hpp"
#include "core/text/base64_append.hpp"
#include "core/crypto/crypto.hpp"
#include "core/crypto/hmac_stream.hpp"
#include "core/text/encoding.hpp"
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
  return refuse(kResponseConnectionClosed, core::ErrorCode::io);
}

void append_unsigned(std::string& out, std::uint64_t v) {
  char digits[20];
  const auto done = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, done.ptr);
}

void append_signed(std::string& out, std::int64_t v) {
  char digits[24];
  const auto done = std::to_chars(digits, digits + sizeof digits, v);
  out.append(digits, done.ptr);
}

void append_optional_status(std::string& out, std::optional<std::uint16_t> status) {
  if (status) {
    append_unsigned(out, *status);
  } else {
    out.append("null");
  }
}

void append_optional_text(std::string& out, std::optional<std::string_view> text) {
  if (text) {
    json::append_quoted(out, *text);
  } else {
    out.append("null");
  }
}

// The signed tuple of a response frame up to its sequence number: the parts
// every frame of one request shares.
void assign_response_tuple_prefix(std::string& out, std::string_view request_id) {
  out.assign("[\"");
  out.append(records::kBrokerResponseLabel);
  out.append("\",");
  append_unsigned(out, records::kBrokerProtocolVersion);
  out.push_back(',');
  json::append_quoted(out, request_id);
  out.push_back(',');
}

// Whether the request's text is free of anything the writer would escape, so
// that it may be signed as it lies.
bool is_plain_text(std::string_view text) {
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b > 0x7E || c == '"' || c == '\\') return false;
  }
  return true;
}

// The compact text of challenge_mac_array for a challenge in the owner's
// form: what its MAC covers.
std::string challenge_tuple_text(std::string_view nonce_text, std::int64_t timestamp) {
  std::string tuple;
  tuple.reserve(128);
  tuple.push_back('[');
  json::append_quoted(tuple, records::kBrokerChallengeLabel);
  tuple.push_back(',');
  append_unsigned(tuple, records::kBrokerProtocolVersion);
  tuple.push_back(',');
  json::append_quoted(tuple, nonce_text);
  tuple.push_back(',');
  append_signed(tuple, timestamp);
  tuple.push_back(']');
  return tuple;
}

// The challenge frame, length prefix first, exactly as the record codec
// writes a signed records::Challenge: the members in table order, the MAC
// over the compact text of challenge_mac_array.
void append_challenge_frame(std::string& out, std::string_view key, std::string_view nonce_text,
                            std::int64_t timestamp) {
  const std::string tuple = challenge_tuple_text(nonce_text, timestamp);
  const auto mac = core::hmac_sha256(key, tuple);

  const std::size_t start = out.size();
  out.reserve(start + 4 + 160);
  out.append(4, '\0');
  out.append("{\"version\":");
  append_unsigned(out, records::kBrokerProtocolVersion);
  out.append(",\"challenge\":");
  json::append_quoted(out, nonce_text);
  out.append(",\"timestamp\":");
  append_signed(out, timestamp);
  out.append(",\"mac\":\"");
  core::base64_encode_append(out, core::digest_bytes(mac));
  out.append("\"}");
  put_length_prefix(out.data() + start, static_cast<std::uint32_t>(out.size() - start - 4));
}

// verify_mac over the compact text of wire_request_mac_array, written and
// signed piece by piece: the Base64 body, which may be large, is signed where
// it lies.
bool wire_request_mac_matches(const records::WireRequest& r, std::string_view key, std::string_view challenge) {
  std::string given;
  if (!core::base64_decode_append(given, r.mac)) return false;
  std::string head;
  head.reserve(256 + challenge.size() + r.path.size());
  head.push_back('[');
  json::append_quoted(head, records::kBrokerRequestLabel);
  head.push_back(',');
  json::append_quoted(head, challenge);
  head.push_back(',');
  append_unsigned(head, records::kBrokerProtocolVersion);
  head.push_back(',');
  json::append_quoted(head, r.request_id);
  head.push_back(',');
  append_signed(head, r.timestamp);
  for (const std::string* text : {&r.identity, &r.principal, &r.capability, &r.method, &r.path}) {
    head.push_back(',');
    json::append_quoted(head, *text);
  }
  head.push_back(',');
  core::HmacSha256 mac(key);
  if (is_plain_text(r.body_base64)) {
    head.push_back('"');
    mac.update(head);
    mac.update(r.body_base64);
    mac.update("\"]");
  } else {
    json::append_quoted(head, r.body_base64);
    head.push_back(']');
    mac.update(head);
  }
  const auto expected = mac.finish();
  return core::constant_time_equals(core::digest_bytes(expected), given);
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

namespace {

// The MAC a message carried (decoded) against the one computed over it.
core::Result<void> same_mac(const core::Sha256Digest& expected, std::string_view given) {
  if (!core::constant_time_equals(core::digest_bytes(expected), given)) {
    return refuse("frame authentication failed", core::ErrorCode::permission);
  }
  return {};
}

}  // namespace

core::Result<void> verify_mac(std::string_view key, std::string_view tuple, std::string_view mac) {
  auto given = core::base64_decode(mac);
  if (!given) return refuse("invalid MAC encoding");
  return same_mac(core::hmac_sha256(key, tuple), *given);
}

std::string encode_wire_request(const records::WireRequest& request) { return json::to_text(request); }

// --- owner -------------------------------------------------------------------

asio::awaitable<core::Result<std::string>> issue_challenge(BrokerSocket& socket, std::string_view key,
                                                           core::Clock& clock, Deadline deadline,
                                                           EntropySource entropy) {
  std::array<unsigned char, kNonceBytes> nonce{};
  if (!entropy(nonce)) co_return refuse("entropy unavailable", core::ErrorCode::unavailable);
  if (clock_before_epoch(clock)) co_return refuse("clock unavailable", core::ErrorCode::unavailable);
  std::string nonce_text;
  core::base64_encode_append(nonce_text, {reinterpret_cast<const char*>(nonce.data()), nonce.size()});
  std::string frame;
  append_challenge_frame(frame, key, nonce_text, auth::unix_seconds(clock.wall_now()));
  // The socket nearly always takes the whole frame at once.
  auto sent = send_available(socket, frame);
  if (!sent) co_return owner_write_failure(sent.error(), "request deadline");
  if (*sent < frame.size()) {
    auto written = co_await write_bytes_until(socket, std::string_view(frame).substr(*sent), deadline, clock);
    if (!written) co_return owner_write_failure(written.error(), "request deadline");
  }
  co_return nonce_text;
}

namespace {

// As much of `into` as the socket holds now, without waiting; false when the
// peer has closed or the socket failed.
bool receive_ready(BrokerSocket& socket, std::span<char> into, std::size_t& got) {
  while (got < into.size()) {
    auto n = receive_available(socket, into.subspan(got));
    if (!n) return false;
    if (*n == 0) return true;
    got += *n;
  }
  return true;
}

}  // namespace

asio::awaitable<core::Result<records::WireRequest>> read_wire_request(BrokerSocket& socket, core::Clock& clock,
                                                                      Deadline deadline) {
  if (deadline && clock.mono_now() >= *deadline) co_return refuse("request deadline", core::ErrorCode::timeout);
  // One sleep covers the whole frame: when it ends first, the read it
  // interrupts ends with the socket's operations cancelled.
  DeadlineWatch watch;
  if (deadline) watch.arm(socket.get_executor(), clock, *deadline, &DeadlineWatch::cancel_socket, &socket);
  std::array<unsigned char, 4> prefix{};
  {
    auto [ec, n] = co_await asio::async_read(socket, asio::buffer(prefix), asio::as_tuple(asio::use_awaitable));
    if (watch.reached()) co_return refuse("request deadline", core::ErrorCode::timeout);
    if (ec) co_return refuse("invalid frame");
  }
  const std::uint32_t len = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                            (std::uint32_t{prefix[2]} << 8) | std::uint32_t{prefix[3]};
  if (len == 0 || len > kWireRequestMaxBytes) co_return refuse("invalid frame");
  // The length is announced before any byte is authenticated: the buffer
  // grows with what arrives, so a peer that announces much and sends little
  // holds little. The client writes the prefix and the body together, so the
  // body is nearly always there already.
  std::string body;
  std::size_t got = 0;
  while (got < len) {
    body.resize(std::min<std::size_t>(len, std::max(kFrameFirstChunk, 2 * got)));
    if (!receive_ready(socket, body, got)) co_return refuse("invalid frame");
    if (got < body.size()) {
      auto [ec, n] = co_await asio::async_read(socket, asio::buffer(body.data() + got, body.size() - got),
                                               asio::as_tuple(asio::use_awaitable));
      if (watch.reached()) co_return refuse("request deadline", core::ErrorCode::timeout);
      if (ec) co_return refuse("invalid frame");
      got = body.size();
    }
  }
  watch.disarm();
  auto request = json::from_text<records::WireRequest>(body);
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
  if (!wire_request_mac_matches(request, key, challenge)) return refuse(kInvalidEnvelope, core::ErrorCode::permission);
  return {};
}

void ResponseFrameMiddle::assign(std::string_view new_type, std::optional<std::uint16_t> new_status,
                                 std::optional<std::string_view> new_content_type) {
  if (set && type == new_type && status == new_status && content_type.has_value() == new_content_type.has_value() &&
      (!content_type || *content_type == *new_content_type)) {
    return;
  }
  set = true;
  type.assign(new_type);
  status = new_status;
  content_type.reset();
  if (new_content_type) content_type.emplace(*new_content_type);
  tuple.assign(",");
  json::append_quoted(tuple, new_type);
  tuple.push_back(',');
  append_optional_status(tuple, new_status);
  tuple.push_back(',');
  append_optional_text(tuple, new_content_type);
  tuple.push_back(',');
  frame.assign(",\"type\":");
  json::append_quoted(frame, new_type);
  frame.append(",\"status\":");
  append_optional_status(frame, new_status);
  frame.append(",\"content_type\":");
  append_optional_text(frame, new_content_type);
  frame.append(",\"payload_base64\":\"");
}

ResponseFrameEncoder::ResponseFrameEncoder(std::string_view key) : mac_(std::make_unique<core::HmacSha256>(key)) {}

ResponseFrameEncoder::~ResponseFrameEncoder() = default;

// The parts of a frame and of its signed tuple that stay the same for every
// frame of one request, up to its sequence number.
void ResponseFrameEncoder::set_request(std::string_view request_id) {
  request_id_.assign(request_id);
  assign_response_tuple_prefix(tuple_prefix_, request_id);
  // Hashed once: each frame's MAC then starts from the state after it.
  mac_->set_message_prefix(tuple_prefix_);
  frame_prefix_.assign("{\"version\":");
  append_unsigned(frame_prefix_, records::kBrokerProtocolVersion);
  frame_prefix_.append(",\"request_id\":");
  json::append_quoted(frame_prefix_, request_id);
  frame_prefix_.append(",\"sequence\":");
}

bool ResponseFrameEncoder::append(std::string& out, const ResponseFrameParts& parts) {
  if (frame_prefix_.empty() || parts.request_id != request_id_) set_request(parts.request_id);
  const std::size_t start = out.size();
  const std::size_t payload_chars = core::base64_encoded_size(parts.payload.size());
  const std::size_t content_type_room = parts.content_type ? parts.content_type->size() * 6 + 2 : 4;
  out.reserve(start + 4 + 160 + frame_prefix_.size() + parts.type.size() * 6 + content_type_room + payload_chars + 44);
  out.append(4, '\0');

  // The signed tuple holds the same texts as the frame's members, in the
  // same forms: the MAC is taken over them as they are written, the payload
  // read back from the frame itself.
  ResponseFrameMiddle& middle = middles_[parts.type == "start" ? 0 : parts.type == "data" ? 1 : 2];
  middle.assign(parts.type, parts.status, parts.content_type);
  std::string& head = tuple_head_;
  head.clear();
  append_unsigned(head, parts.sequence);
  head.append(middle.tuple);
  head.push_back('"');

  out.append(frame_prefix_);
  append_unsigned(out, parts.sequence);
  out.append(middle.frame);
  const std::size_t payload_at = out.size();
  core::base64_encode_append(out, parts.payload);

  mac_->update(head);
  mac_->update(std::string_view(out).substr(payload_at));
  mac_->update("\"]");
  const auto digest = mac_->finish();
  out.append("\",\"mac\":\"");
  core::base64_encode_append(out, core::digest_bytes(digest));
  out.append("\"}");

  const std::size_t body = out.size() - start - 4;
  if (body > kMaxFrameBody) {
    out.resize(start);
    return false;
  }
  put_length_prefix(out.data() + start, static_cast<std::uint32_t>(body));
  return true;
}

core::Result<std::size_t> send_encoded_frames_now(BrokerSocket& socket, std::string_view bytes) {
  auto sent = send_available(socket, bytes);
  if (!sent) return owner_write_failure(sent.error(), kResponseWriteDeadline);
  return *sent;
}

asio::awaitable<core::Result<void>> wait_for_response_room(BrokerSocket& socket, Deadline deadline,
                                                           core::Clock& clock) {
  auto room = co_await wait_writable_until(socket, deadline, clock);
  if (!room) co_return owner_write_failure(room.error(), kResponseWriteDeadline);
  co_return core::Result<void>{};
}

asio::awaitable<core::Result<void>> write_encoded_frames(BrokerSocket& socket, std::string_view bytes,
                                                         Deadline deadline, core::Clock& clock) {
  auto written = co_await write_bytes_until(socket, bytes, deadline, clock);
  if (!written) co_return owner_write_failure(written.error(), kResponseWriteDeadline);
  co_return core::Result<void>{};
}

asio::awaitable<core::Result<void>> write_response_frame(BrokerSocket& socket, ResponseFrameEncoder& encoder,
                                                         const ResponseFrameParts& parts,
                                                         core::Clock::Duration timeout, core::Clock& clock) {
  // One deadline from the start of the call covers encoding and writing.
  const Deadline deadline = deadline_after(clock, timeout);
  std::string bytes;
  if (!encoder.append(bytes, parts)) co_return refuse("frame too large");
  co_return co_await write_encoded_frames(socket, bytes, deadline, clock);
}

asio::awaitable<core::Result<void>> write_response_frame(BrokerSocket& socket, std::string_view key,
                                                         const ResponseFrameParts& parts,
                                                         core::Clock::Duration timeout, core::Clock& clock) {
  ResponseFrameEncoder encoder(key);
  co_return co_await write_response_frame(socket, encoder, parts, timeout, clock);
}

// --- client ------------------------------------------------------------------

asio::awaitable<core::Result<records::Challenge>> read_challenge(BrokerSocket& socket, std::string_view key,
                                                                 core::Clock& clock) {
  auto body = co_await read_frame(socket, kChallengeMaxBytes, kHandshakeWindow, clock);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return check_challenge(*body, key, clock);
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

namespace {

// Reads a message written exactly as the owner writes it, piece by piece;
// any other form fails here, for the record codec to read instead. Texts
// are accepted only when they hold printable ASCII without escapes, and
// numbers only in their shortest form, so whatever is accepted here the
// codec reads the same.
class CanonicalReader {
 public:
  explicit CanonicalReader(std::string_view rest) : rest_(rest) {}

  bool literal(std::string_view expected) {
    if (!rest_.starts_with(expected)) return false;
    rest_.remove_prefix(expected.size());
    return true;
  }

  bool number(std::uint64_t& out) {
    if (rest_.empty() || (rest_.front() == '0' && rest_.size() > 1 && rest_[1] >= '0' && rest_[1] <= '9')) {
      return false;
    }
    const auto done = std::from_chars(rest_.data(), rest_.data() + rest_.size(), out);
    if (done.ec != std::errc() || done.ptr == rest_.data()) return false;
    rest_.remove_prefix(static_cast<std::size_t>(done.ptr - rest_.data()));
    return true;
  }

  bool text(std::string_view& out) {
    if (rest_.empty() || rest_.front() != '"') return false;
    const void* close = std::memchr(rest_.data() + 1, '"', rest_.size() - 1);
    if (close == nullptr) return false;
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(close) - rest_.data());
    // No early exit: the loop is cheap enough to run whole, and runs wide.
    bool escaped_or_not_ascii = false;
    for (std::size_t at = 1; at < end; ++at) {
      const auto c = static_cast<unsigned char>(rest_[at]);
      escaped_or_not_ascii |= (c == '\\') | (c < 0x20) | (c > 0x7E);
    }
    if (escaped_or_not_ascii) return false;
    out = rest_.substr(1, end - 1);
    rest_.remove_prefix(end + 1);
    return true;
  }

  bool at_end() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// A response frame in the owner's form (CanonicalReader); nullopt for any
// other form.
class CanonicalFrame {
 public:
  struct Parts {
    std::uint64_t version = 0;
    std::string_view request_id;
    std::uint64_t sequence = 0;
    ResponseFrameView view;
  };

  static std::optional<Parts> read(std::string_view body) {
    CanonicalReader r{body};
    Parts p;
    std::uint64_t status = 0;
    std::string_view content_type;
    if (!r.literal(R"({"version":)") || !r.number(p.version) || !r.literal(R"(,"request_id":)") ||
        !r.text(p.request_id) || !r.literal(R"(,"sequence":)") || !r.number(p.sequence) ||
        !r.literal(R"(,"type":)") || !r.text(p.view.type) || !r.literal(R"(,"status":)")) {
      return std::nullopt;
    }
    if (!r.literal("null")) {
      if (!r.number(status) || status > UINT16_MAX) return std::nullopt;
      p.view.status = static_cast<std::uint16_t>(status);
    }
    if (!r.literal(R"(,"content_type":)")) return std::nullopt;
    if (!r.literal("null")) {
      if (!r.text(content_type)) return std::nullopt;
      p.view.content_type = content_type;
    }
    if (!r.literal(R"(,"payload_base64":)") || !r.text(p.view.payload_base64) || !r.literal(R"(,"mac":)") ||
        !r.text(p.view.mac) || !r.literal("}") || !r.at_end()) {
      return std::nullopt;
    }
    // A version the record cannot hold is the codec's to refuse.
    if (p.version > UINT8_MAX) return std::nullopt;
    return p;
  }
};

// A challenge in the owner's form (CanonicalReader); nullopt for any other
// form, and for a timestamp below 0 or a version the record cannot hold,
// which are the codec's to read.
std::optional<records::Challenge> read_canonical_challenge(std::string_view body) {
  CanonicalReader r{body};
  std::uint64_t version = 0;
  std::uint64_t timestamp = 0;
  std::string_view nonce;
  std::string_view mac;
  if (!r.literal(R"({"version":)") || !r.number(version) || !r.literal(R"(,"challenge":)") || !r.text(nonce) ||
      !r.literal(R"(,"timestamp":)") || !r.number(timestamp) || !r.literal(R"(,"mac":)") || !r.text(mac) ||
      !r.literal("}") || !r.at_end()) {
    return std::nullopt;
  }
  if (version > UINT8_MAX || timestamp > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return records::Challenge{static_cast<std::uint8_t>(version), std::string(nonce),
                            static_cast<std::int64_t>(timestamp), std::string(mac)};
}

// The challenge's checks in their order; its MAC (verify_mac's steps) under
// `mac`, the transport key set up already, with no message prefix.
core::Result<records::Challenge> checked_challenge(std::string_view body, core::HmacSha256& mac,
                                                   const core::Clock& clock) {
  auto c = read_canonical_challenge(body);
  const bool plain = c.has_value();
  if (!c) {
    auto decoded = json::from_text<records::Challenge>(body);
    if (!decoded) return refuse("invalid challenge JSON");
    c = std::move(*decoded);
  }
  if (c->version != records::kBrokerProtocolVersion) return refuse(kStaleChallenge);
  std::string nonce;
  if (!core::base64_decode_append(nonce, c->challenge)) return refuse("challenge base64");
  if (nonce.size() != kNonceBytes) return refuse(kStaleChallenge);
  if (!timestamp_is_fresh(clock, c->timestamp)) return refuse(kStaleChallenge);
  // challenge_mac_array's text: for texts in the owner's form, written as the
  // owner writes it.
  std::string tuple;
  if (plain) {
    tuple = challenge_tuple_text(c->challenge, c->timestamp);
  } else {
    tuple = json::dump(records::challenge_mac_array(*c));
  }
  std::string given;
  if (!core::base64_decode_append(given, c->mac)) return refuse("invalid MAC encoding");
  mac.update(tuple);
  if (auto ok = same_mac(mac.finish(), given); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*c);
}

}  // namespace

core::Result<records::Challenge> check_challenge(std::string_view body, std::string_view key,
                                                 const core::Clock& clock) {
  core::HmacSha256 mac(key);
  return checked_challenge(body, mac, clock);
}

ResponseFrameChecker::ResponseFrameChecker(std::string_view key) : mac_(std::make_unique<core::HmacSha256>(key)) {}

ResponseFrameChecker::~ResponseFrameChecker() = default;

core::Result<records::Challenge> ResponseFrameChecker::check_challenge(std::string_view body,
                                                                       const core::Clock& clock) {
  // The challenge's MAC has no prefix: the next frame sets the request's up
  // again.
  request_id_.clear();
  tuple_prefix_.clear();
  mac_->set_message_prefix({});
  return checked_challenge(body, *mac_, clock);
}

core::Result<records::Frame> ResponseFrameChecker::check(std::string_view body, std::string_view request_id,
                                                         std::uint64_t sequence) {
  auto view = check_view(body, request_id, sequence);
  if (!view) return std::unexpected(std::move(view.error()));
  records::Frame f;
  f.version = records::kBrokerProtocolVersion;
  f.request_id = request_id;
  f.sequence = sequence;
  f.type = view->type;
  f.status = view->status;
  if (view->content_type) f.content_type.emplace(*view->content_type);
  f.payload_base64 = view->payload_base64;
  f.mac = view->mac;
  return f;
}

core::Result<ResponseFrameView> ResponseFrameChecker::check_view(std::string_view body, std::string_view request_id,
                                                                 std::uint64_t sequence) {
  ResponseFrameView view;
  const auto canonical = CanonicalFrame::read(body);
  const bool plain = canonical.has_value();
  if (canonical) {
    if (canonical->version != records::kBrokerProtocolVersion || canonical->request_id != request_id ||
        canonical->sequence != sequence) {
      return refuse("response request/sequence mismatch");
    }
    view = canonical->view;
  } else {
    auto f = decode_response_frame(body, request_id, sequence);
    if (!f) return std::unexpected(std::move(f.error()));
    decoded_ = std::move(*f);
    view = ResponseFrameView{decoded_.type, decoded_.status, std::nullopt, decoded_.payload_base64, decoded_.mac};
    if (decoded_.content_type) view.content_type = *decoded_.content_type;
  }
  // verify_mac's steps over frame_mac_tuple's text, under the key set up
  // once, the payload signed where it lies.
  given_mac_.clear();
  if (!core::base64_decode_append(given_mac_, view.mac)) return refuse("invalid MAC encoding");
  if (tuple_prefix_.empty() || request_id != request_id_) {
    request_id_.assign(request_id);
    assign_response_tuple_prefix(tuple_prefix_, request_id);
    mac_->set_message_prefix(tuple_prefix_);
  }
  // The tuple from the sequence to the payload, written where it is used:
  // the three frames of a buffered answer each differ there.
  std::string& head = tuple_head_;
  head.clear();
  append_unsigned(head, sequence);
  head.push_back(',');
  json::append_quoted(head, view.type);
  head.push_back(',');
  append_optional_status(head, view.status);
  head.push_back(',');
  append_optional_text(head, view.content_type);
  head.push_back(',');
  // The payload as the tuple writes it: quoted, with the writer's escaping,
  // which a text read in the owner's form never needs.
  if (plain) {
    head.push_back('"');
    mac_->update(head);
    mac_->update(view.payload_base64);
    mac_->update("\"]");
  } else {
    mac_->update(head);
    head.clear();
    json::append_quoted(head, view.payload_base64);
    head.push_back(']');
    mac_->update(head);
  }
  if (auto ok = same_mac(mac_->finish(), given_mac_); !ok) return std::unexpected(std::move(ok.error()));
  return view;
}

}  // namespace ombrel::brokers
