#include "brokers/account/account_client.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "brokers/deadline_watch.hpp"
#include "brokers/protocol.hpp"
#include "brokers/contract/route_match.hpp"
#include "core/text/base64_append.hpp"
#include "core/crypto/crypto.hpp"
#include "core/async/deadline_race.hpp"
#include "core/text/encoding.hpp"
#include "core/crypto/hmac_stream.hpp"
#include "core/text/text.hpp"
#include "json/writer.hpp"
#include "records/broker.hpp"
#include "redaction/json_redaction.hpp"

namespace ombrel::brokers {

namespace asio = boost::asio;

namespace {

using Failure = std::unexpected<std::string>;

Failure failure(std::string_view text) { return std::unexpected(std::string(text)); }

// The signed request up to the opening quote of its body, and the signed
// tuple likewise: what surrounds the body in each.
struct RequestFrame {
  std::string head;
  std::string tuple_head;
};

constexpr std::string_view kMacMember = R"(","mac":")";
constexpr std::string_view kRequestTail = R"("})";
constexpr std::string_view kTupleTail = R"("])";
constexpr std::size_t kMacTextBytes = 44;

RequestFrame request_frame(const SignedRequestParts& p) {
  RequestFrame f;
  json::Writer w(f.head);
  w.begin_object();
  w.plain_key("version");
  w.unsigned_integer(records::kBrokerProtocolVersion);
  w.plain_key("request_id");
  w.string(p.request_id);
  w.plain_key("timestamp");
  w.integer(p.timestamp);
  w.plain_key("identity");
  w.string(p.identity);
  w.plain_key("principal");
  w.string(p.principal);
  w.plain_key("capability");
  w.string(p.capability);
  w.plain_key("method");
  w.string(p.method);
  w.plain_key("path");
  w.string(p.path);
  w.plain_key("body_base64");
  f.head.push_back('"');

  json::Writer t(f.tuple_head);
  t.begin_array();
  t.element();
  t.string(records::kBrokerRequestLabel);
  t.element();
  t.string(p.challenge);
  t.element();
  t.unsigned_integer(records::kBrokerProtocolVersion);
  t.element();
  t.string(p.request_id);
  t.element();
  t.integer(p.timestamp);
  for (std::string_view s : {p.identity, p.principal, p.capability, p.method, p.path}) {
    t.element();
    t.string(s);
  }
  t.element();
  f.tuple_head.push_back('"');
  return f;
}

std::size_t frame_size(const RequestFrame& f, std::size_t body_bytes) {
  return f.head.size() + core::base64_encoded_size(body_bytes) + kMacMember.size() + kMacTextBytes +
         kRequestTail.size();
}

std::string lower(std::string_view text) { return core::ascii_lower(text); }

bool is_2xx(std::uint16_t status) { return status >= 200 && status <= 299; }

// --- reading the owner's frames ---------------------------------------------

// Where a read waits for the owner, each its own deadline: the frame's, and
// the buffered body's as a whole while it is collected ("whole response
// deadline" when that passes first).
struct FrameDeadlines {
  Deadline frame;
  Deadline whole;
};

std::optional<core::Error> socket_error(const boost::system::error_code& ec) {
  return core::Error(ec.message(), core::ErrorCode::io,
                     ec.category() == boost::system::system_category() ? ec.value() : 0);
}

// The length a frame's 4-byte prefix gives, checked against `max_len`
// before anything is allocated for it.
core::Result<std::size_t> frame_length(const char* prefix, std::size_t max_len) {
  const auto* p = reinterpret_cast<const unsigned char*>(prefix);
  const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
  if (len == 0 || len > max_len) return core::fail(std::string(kFrameSize), core::ErrorCode::invalid_input);
  return len;
}

// Waits for the socket and reads what it holds into `room`, within the
// nearer deadline. One asynchronous read both tries the socket and, when it
// is empty, waits for it, with no re-arming of the descriptor; the deadline
// is watched beside it, by the connection's one watch, and cancels it when
// it passes first.
asio::awaitable<core::Result<std::size_t>> read_some(BrokerSocket& socket, std::span<char> room,
                                                     const FrameDeadlines& d, DeadlineWatch& watch, core::Clock& clock,
                                                     std::string_view eof_text) {
  const bool whole_first = d.whole && (!d.frame || *d.whole <= *d.frame);
  const Deadline first = whole_first ? d.whole : d.frame;
  if (first) watch.arm(socket.get_executor(), clock, *first, &DeadlineWatch::cancel_socket, &socket);
  const auto [ec, n] =
      co_await socket.async_read_some(asio::buffer(room.data(), room.size()), asio::as_tuple(asio::use_awaitable));
  const bool reached = first && watch.reached();
  watch.disarm();
  // A read that ended on its own stands, even when the deadline passed just
  // after it.
  if (ec == asio::error::operation_aborted && reached) {
    if (whole_first) co_return core::fail("whole response deadline", core::ErrorCode::timeout);
    co_return core::fail(std::string(kFrameTimeout), core::ErrorCode::timeout);
  }
  if (ec == asio::error::eof) co_return core::fail(std::string(eof_text), core::ErrorCode::io);
  if (ec) co_return std::unexpected(*socket_error(ec));
  co_return n;
}

// The owner's frames on one connection, read into one buffer and taken from
// it in order, with the same checks and failure texts as read_frame.
//
// The owner writes each frame whole, and a buffered answer's start, data and
// end frames at once. A request whose answer can only be buffered reads
// ahead: one read takes the challenge, and one the start frame with the body
// frames behind it. A request whose answer may be a relayed stream or a voice
// hand-over reads each frame exactly and never further, since the relay that
// takes the connection over after the start frame reads on from there.
class OwnerFrames {
 public:
  explicit OwnerFrames(bool read_ahead) : read_ahead_(read_ahead) {}

  // The next frame's body when it is all in the buffer, nullopt when more
  // must be read; the view holds until the next read.
  core::Result<std::optional<std::string_view>> take(std::size_t max_len) {
    auto need = needed(max_len);
    if (!need) return std::unexpected(std::move(need.error()));
    if (end_ - begin_ < *need) return std::nullopt;
    const std::string_view body(bytes_.data() + begin_ + 4, *need - 4);
    begin_ += *need;
    return body;
  }

  // Reads until the next frame is whole. `expect_wait`: the owner cannot
  // have written it yet. The relay then steps aside until the handlers
  // already ready on this thread have run, and tries the socket ahead of
  // whatever became ready meanwhile; only when the frame is still not there
  // does it wait for the socket. A relay holds one of the few permits, so
  // under load its next step goes before new requests, most of which can
  // only be refused while the permits are taken.
  asio::awaitable<std::optional<core::Error>> read(BrokerSocket& socket, std::size_t max_len, const FrameDeadlines& d,
                                                   core::Clock& clock, bool expect_wait) {
    if (expect_wait) co_await asio::post(socket.get_executor(), asio::use_awaitable);
    // After bytes have come, the rest of a frame mostly follows them at once:
    // the socket is tried before any wait is set up.
    for (;;) {
      auto need = needed(max_len);
      if (!need) co_return std::move(need.error());
      const std::size_t unread = end_ - begin_;
      if (unread >= *need) co_return std::nullopt;
      make_room(*need);
      const std::size_t want = read_ahead_ ? bytes_.size() - end_ : *need - unread;
      const std::string_view eof_text = unread < 4 ? kFrameHeaderEof : kFrameBodyEof;
      const std::span<char> room(bytes_.data() + end_, want);
      auto now = read_now(socket, room, eof_text);
      if (!now) co_return std::move(now.error());
      end_ += *now;
      if (*now > 0) continue;
      auto got = co_await read_some(socket, room, d, watch_, clock, eof_text);
      if (!got) co_return std::move(got.error());
      end_ += *got;
    }
  }

 private:
  static constexpr std::size_t kReadStep = 16 * 1024;

  // How many unread bytes the next frame needs: its prefix, then the prefix
  // and the body it announces.
  core::Result<std::size_t> needed(std::size_t max_len) const {
    if (end_ - begin_ < 4) return 4;
    auto len = frame_length(bytes_.data() + begin_, max_len);
    if (!len) return std::unexpected(std::move(len.error()));
    return 4 + *len;
  }

  // Room behind the unread bytes for at least `need` of them in all.
  void make_room(std::size_t need) {
    const std::size_t unread = end_ - begin_;
    if (bytes_.size() - begin_ >= need) return;
    std::memmove(bytes_.data(), bytes_.data() + begin_, unread);
    begin_ = 0;
    end_ = unread;
    if (bytes_.size() >= need) return;
    // The new room is left as it is: reads fill what is used of it.
    const std::size_t size = std::max(need, kReadStep);
    bytes_.resize_and_overwrite(size, [size](char*, std::size_t) { return size; });
  }

  // What the socket holds now, without waiting: 0 when it holds nothing.
  static core::Result<std::size_t> read_now(BrokerSocket& socket, std::span<char> room, std::string_view eof_text) {
    auto got = receive_available(socket, room);
    if (got) return *got;
    if (got.error() == asio::error::eof) return core::fail(std::string(eof_text), core::ErrorCode::io);
    return std::unexpected(*socket_error(got.error()));
  }

  const bool read_ahead_;
  // The deadline of each read that waits, watched only while it waits: one
  // watch, set up once, for all of them.
  DeadlineWatch watch_;
  std::string bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The next frame's body: taken from what was read already, else read first.
// The view holds until the next call.
asio::awaitable<core::Result<std::string_view>> next_frame(OwnerFrames& frames, BrokerSocket& socket,
                                                           std::size_t max_len, const FrameDeadlines& d,
                                                           core::Clock& clock, bool expect_wait) {
  if (auto failed = co_await frames.read(socket, max_len, d, clock, expect_wait)) co_return std::unexpected(*failed);
  auto body = frames.take(max_len);
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return **body;
}

// --- the exchange -----------------------------------------------------------

using OwnerEndpoint = asio::local::stream_protocol::endpoint;

std::expected<OwnerEndpoint, std::string> owner_endpoint(const std::string& path) {
  try {
    return OwnerEndpoint(path);
  } catch (const boost::system::system_error& e) {
    return failure("connect: " + e.code().message());
  }
}

// Opens the socket and connects it without waiting: true once connected,
// false when the owner's backlog is full and the connection must be waited
// for. A listener with room in its backlog takes the connection at once.
std::expected<bool, std::string> connect_now(BrokerSocket& socket, const OwnerEndpoint& endpoint) {
  boost::system::error_code ec;
  socket.open(asio::local::stream_protocol(), ec);
  if (!ec) socket.native_non_blocking(true, ec);
  if (ec) return failure("connect: " + ec.message());
  int connected = 0;
  do {
    connected = ::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  } while (connected != 0 && errno == EINTR);
  if (connected == 0) return true;
  if (const int error = errno; error != EAGAIN) {
    return failure("connect: " + boost::system::error_code(error, boost::system::system_category()).message());
  }
  return false;
}

asio::awaitable<std::optional<std::string>> connect_later(BrokerSocket& socket, const OwnerEndpoint& endpoint,
                                                          core::Clock& clock, core::Clock::Duration limit) {
  boost::system::error_code ec;
  const Deadline deadline = deadline_after(clock, limit);
  if (!deadline) {
    std::tie(ec) = co_await socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
  } else {
    auto raced = co_await core::before_deadline(socket.async_connect(endpoint, asio::as_tuple(asio::use_awaitable)),
                                                clock, *deadline);
    if (!raced) co_return "connect timeout";
    std::tie(ec) = *raced;
  }
  if (ec) co_return "connect: " + ec.message();
  co_return std::nullopt;
}

std::optional<std::string> check_owner_peer(BrokerSocket& socket, std::uint32_t owner_uid) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return "SO_PEERCRED: " + std::system_category().message(errno);
  }
  if (cred.uid != owner_uid) return std::string("owner peer uid mismatch");
  return std::nullopt;
}

std::string write_failure_text(FrameWriteError error) {
  switch (error.failure) {
    case FrameWriteFailure::too_large:
      return "frame too large";
    case FrameWriteFailure::deadline:
      return "write timeout";
    case FrameWriteFailure::zero:
      return "write zero";
    case FrameWriteFailure::io:
      break;
  }
  return std::move(error.system_text);
}

// The signed request on the wire, length prefix first, and how much of it
// the socket has taken.
struct OutgoingRequest {
  std::string wire;
  std::size_t sent = 0;
  Deadline deadline;
};

// Encodes the signed request and sends what the socket takes at once (mostly
// all of it); send_rest writes the remainder.
std::expected<OutgoingRequest, std::string> send_request_now(BrokerSocket& socket, AccountForwardRequest& request,
                                                             std::string_view challenge, std::string_view request_id,
                                                             core::Clock& clock) {
  const SignedRequestParts parts{request.settings->transport_key.bytes(),
                                 challenge,
                                 request_id,
                                 unix_seconds_or_zero(clock),
                                 request.identity,
                                 request.principal,
                                 request.capability,
                                 request.method,
                                 request.path.empty() ? std::string_view("/") : std::string_view(request.path),
                                 request.body};
  OutgoingRequest out;
  out.wire.assign(4, '\0');
  auto encoded = encode_signed_request_after(parts, out.wire);
  // The body lives on only in its encoding.
  std::string().swap(request.body);
  if (!encoded) return failure(encoded.error());
  put_length_prefix(out.wire.data(), static_cast<std::uint32_t>(out.wire.size() - 4));
  out.deadline = deadline_after(clock, kHandshakeWindow);
  auto sent = send_available(socket, out.wire);
  if (!sent) return failure(write_failure_text(std::move(sent.error())));
  out.sent = *sent;
  return out;
}

asio::awaitable<std::optional<std::string>> send_rest(BrokerSocket& socket, const OutgoingRequest& out,
                                                      core::Clock& clock) {
  auto written = co_await write_bytes_until(socket, std::string_view(out.wire).substr(out.sent), out.deadline, clock);
  if (written) co_return std::nullopt;
  co_return write_failure_text(std::move(written.error()));
}

struct StartFrame {
  std::uint16_t status = 0;
  std::string content_type;
};

std::expected<StartFrame, std::string> check_start(std::string_view body, ResponseFrameChecker& checker,
                                                   std::string_view request_id) {
  auto frame = checker.check_view(body, request_id, 0);
  if (!frame) return failure(frame.error().message);
  if (frame->type != records::kFrameStart || !frame->status || !frame->content_type ||
      !frame->payload_base64.empty()) {
    return failure("invalid start frame");
  }
  if (*frame->status < 100 || *frame->status > 999) return failure("invalid status");
  return StartFrame{*frame->status, std::string(*frame->content_type)};
}

struct BodyCollection {
  ResponseFrameChecker& checker;
  std::string_view request_id;
  std::size_t limit = kAccountResponseLimit;
};

// One frame of a buffered body into `body`; true once the end frame came.
std::expected<bool, std::string> take_body_frame(const ResponseFrameView& frame, std::string& body,
                                                 std::size_t limit) {
  if (frame.type == records::kFrameData) {
    if (frame.status || frame.content_type) return failure("invalid data frame");
    const std::size_t before = body.size();
    if (!core::base64_decode_append(body, frame.payload_base64)) return failure("payload base64");
    if (body.size() > limit) {
      body.resize(before);
      return failure("response too large");
    }
    return false;
  }
  if (frame.type == records::kFrameEnd) {
    if (frame.status || frame.content_type || !frame.payload_base64.empty()) return failure("invalid end frame");
    return true;
  }
  if (frame.type == records::kFrameError) return failure("authenticated owner error");
  return failure("invalid frame order/type");
}

// The buffered body, its frames mostly read already with the start frame.
asio::awaitable<std::expected<std::string, std::string>> collect_body(OwnerFrames& frames, BrokerSocket& socket,
                                                                      const BodyCollection& c, core::Clock& clock,
                                                                      const AccountClientTimings& timings) {
  const Deadline whole = deadline_after(clock, timings.whole_body);
  std::string body;
  for (std::uint64_t counter = 1;; ++counter) {
    if (counter > kAccountMaxBodyFrames) co_return failure("too many response frames");
    auto at_hand = frames.take(kResponseFrameMaxBytes);
    if (!at_hand) co_return failure(at_hand.error().message);
    std::string_view read;
    if (*at_hand) {
      read = **at_hand;
    } else {
      auto more = co_await next_frame(frames, socket, kResponseFrameMaxBytes,
                                      {deadline_after(clock, timings.body_frame), whole}, clock, false);
      if (!more) co_return failure(more.error().message);
      read = *more;
    }
    auto frame = c.checker.check_view(read, c.request_id, counter);
    if (!frame) co_return failure(frame.error().message);
    auto taken = take_body_frame(*frame, body, c.limit);
    if (!taken) co_return failure(taken.error());
    if (*taken) co_return body;
  }
}

std::expected<http::Reply, std::string> buffered_reply(std::uint16_t status, bool credential_mode,
                                                       std::string body) {
  if (status == 202 || status == 204) {
    if (!body.empty()) return failure("empty response status carried a body");
    http::Reply reply(status);
    reply.headers.set("cache-control", "no-store");
    return reply;
  }
  std::string json;
  // The fixed failure body is its own display form, and so is a body the
  // sanitiser gave back byte for byte: sanitising it again gives the same
  // bytes. Any other sanitised body is not marked (sanitising is not
  // idempotent), so the reply boundary's own pass still runs over it.
  bool display_form = false;
  if (status >= 400 && status <= 599) {
    if (!redaction::parse_json_text(body)) return failure("invalid JSON response");
    json = kAccountRequestFailedBody;
    display_form = true;
  } else if (credential_mode) {
    auto value = redaction::parse_json_text(body);
    if (!value) return failure("invalid JSON response");
    json = redaction::write_compact_json(*value);
  } else {
    auto sanitized = redaction::sanitize_json_text_for_display(body);
    if (!sanitized) return failure("invalid JSON response");
    display_form = *sanitized == body;
    json = std::move(*sanitized);
  }
  std::string().swap(body);
  http::Reply reply = http::json_reply(std::move(json), status);
  if (credential_mode) reply.headers.set("content-type", std::string(kVoiceCredentialContentType));
  reply.headers.set("cache-control", "no-store");
  reply.display_sanitized = display_form;
  return reply;
}

// Everything after the socket is connected; the caller closes it and
// releases the permit when this fails.
asio::awaitable<AccountForwardResult> exchange(AccountForwardRequest& request, BrokerSocket& socket,
                                               core::Clock& clock, const AccountClientTimings& timings) {
  const AccountBrokerSettings& settings = *request.settings;
  const std::string_view key = settings.transport_key.bytes();
  const std::size_t limit = account_response_limit(request.method, request.path);
  const bool credential_request = is_account_credential_request(request.capability, request.method, request.path);

  if (auto refused = check_owner_peer(socket, settings.owner_uid)) co_return failure(*refused);
  // Only an answer that cannot be a relayed stream or a voice hand-over is
  // read ahead of the frame at hand.
  OwnerFrames frames(!request.streaming && !request.voice_upgrade);
  // The transport key, set up once for the challenge's MAC and the response
  // frames'.
  ResponseFrameChecker checker(key);
  // Neither the challenge nor the start frame can be there before the owner
  // has had our connection, then our request: their reads wait first.
  auto challenge_frame = co_await next_frame(frames, socket, kChallengeMaxBytes,
                                             {deadline_after(clock, kHandshakeWindow), std::nullopt}, clock, true);
  if (!challenge_frame) co_return failure(challenge_frame.error().message);
  auto challenge = checker.check_challenge(*challenge_frame, clock);
  if (!challenge) co_return failure(challenge.error().message);

  const std::string request_id = core::uuid_v4();
  auto outgoing = send_request_now(socket, request, challenge->challenge, request_id, clock);
  if (!outgoing) co_return failure(outgoing.error());
  if (outgoing->sent < outgoing->wire.size()) {
    if (auto refused = co_await send_rest(socket, *outgoing, clock)) co_return failure(*refused);
  }

  auto start_body = co_await next_frame(frames, socket, kStartFrameMaxBytes,
                                        {deadline_after(clock, timings.start_frame), std::nullopt}, clock, true);
  if (!start_body) co_return failure(start_body.error().message);
  auto start = check_start(*start_body, checker, request_id);
  if (!start) co_return failure(start.error());

  if (start->status == 101) {
    if (start->content_type != kOwnerVoiceContentType) co_return failure("invalid owner voice upgrade");
    if (!request.voice_upgrade) co_return failure("unsolicited owner voice upgrade");
    co_return AccountVoiceHandOff{std::move(socket), std::move(request.permit),
                                  std::move(request.voice_upgrade->subprotocol), request.voice_upgrade->expires_at};
  }

  if (request.streaming && is_2xx(start->status) && start->status != 202 && start->status != 204) {
    if (!lower(start->content_type).starts_with("text/event-stream")) {
      co_return failure("SSE route returned unsupported content type");
    }
    auto reply = start_account_stream(AccountStreamStart{std::move(socket), request.settings, request_id,
                                                         start->status, std::move(start->content_type),
                                                         std::move(request.permit)},
                                      clock, timings.stream);
    if (!reply) co_return failure(reply.error());
    co_return AccountStreamReply{std::move(*reply)};
  }

  const bool credential_mode =
      credential_request && is_2xx(start->status) && start->content_type == kVoiceCredentialContentType;
  if (!credential_mode && !lower(start->content_type).starts_with("application/json")) {
    co_return failure("non-JSON account response refused");
  }

  auto body = co_await collect_body(frames, socket, BodyCollection{checker, request_id, limit}, clock, timings);
  if (!body) co_return failure(body.error());
  request.permit.release();
  boost::system::error_code ignored;
  socket.close(ignored);

  auto reply = buffered_reply(start->status, credential_mode, std::move(*body));
  if (!reply) co_return failure(reply.error());
  co_return std::move(*reply);
}

}  // namespace

AccountClientTimings AccountClientTimings::scaled(double scale) const {
  if (!(scale > 0.0 && scale < 1.0)) return *this;
  AccountClientTimings t = *this;
  t.start_frame = scale_wait(start_frame, scale);
  t.whole_body = scale_wait(whole_body, scale);
  t.body_frame = scale_wait(body_frame, scale);
  t.stream.lifetime = scale_wait(stream.lifetime, scale);
  t.stream.frame_wait = scale_wait(stream.frame_wait, scale);
  return t;
}

std::size_t account_response_limit(std::string_view method, std::string_view path) {
  if (method != "GET") return kAccountResponseLimit;
  const Route* route = match_contract_route(method, path);
  if (route != nullptr && route->method == "GET" && route->path == "/api/sessions/:session_id/messages") {
    return kAccountMessagesResponseLimit;
  }
  return kAccountResponseLimit;
}

bool is_account_credential_request(std::string_view capability, std::string_view method, std::string_view path) {
  constexpr std::string_view kPrefix = "/api/collection/voice/sessions/";
  constexpr std::string_view kSuffix = "/credential";
  return capability == "account.voice.control" && method == "POST" && path.size() >= 31 &&
         path.starts_with(kPrefix) && path.ends_with(kSuffix);
}

std::size_t signed_request_size(const SignedRequestParts& parts) {
  return frame_size(request_frame(parts), parts.body.size());
}

std::expected<void, std::string_view> encode_signed_request_after(const SignedRequestParts& parts, std::string& out) {
  const RequestFrame f = request_frame(parts);
  const std::size_t total = frame_size(f, parts.body.size());
  if (total > kWireRequestMaxBytes) return std::unexpected(std::string_view("frame too large"));

  out.reserve(out.size() + total);
  out.append(f.head);
  const std::size_t body_at = out.size();
  core::base64_encode_append(out, parts.body);
  const std::string_view encoded_body = std::string_view(out).substr(body_at);

  core::HmacSha256 mac(parts.key);
  mac.update(f.tuple_head);
  mac.update(encoded_body);
  mac.update(kTupleTail);
  const auto digest = mac.finish();
  out.append(kMacMember);
  core::base64_encode_append(out, core::digest_bytes(digest));
  out.append(kRequestTail);
  return {};
}

std::expected<std::string, std::string_view> encode_signed_request(const SignedRequestParts& parts) {
  std::string out;
  auto encoded = encode_signed_request_after(parts, out);
  if (!encoded) return std::unexpected(encoded.error());
  return out;
}

asio::awaitable<AccountForwardResult> forward_account_request(AccountForwardRequest request, core::Clock& clock,
                                                              AccountClientTimings timings) {
  BrokerSocket socket(co_await asio::this_coro::executor);
  auto endpoint = owner_endpoint(request.settings->socket_path);
  std::optional<std::string> refused;
  auto connected = endpoint ? connect_now(socket, *endpoint) : std::expected<bool, std::string>(false);
  if (!endpoint) {
    refused = std::move(endpoint.error());
  } else if (!connected) {
    refused = std::move(connected.error());
  } else if (!*connected) {
    refused = co_await connect_later(socket, *endpoint, clock, timings.connect);
  }
  if (refused) {
    request.permit.release();
    co_return failure(*refused);
  }
  auto result = co_await exchange(request, socket, clock, timings);
  if (!result) {
    request.permit.release();
    boost::system::error_code ignored;
    socket.close(ignored);
  }
  co_return result;
}

}  // namespace ombrel::brokers
