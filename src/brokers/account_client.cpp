#include "brokers/account_client.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "brokers/protocol.hpp"
#include "brokers/route_match.hpp"
#include "core/base64_append.hpp"
#include "core/crypto.hpp"
#include "core/deadline_race.hpp"
#include "core/encoding.hpp"
#include "core/hmac_stream.hpp"
#include "core/text.hpp"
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

// The owner writes each frame whole, and mostly before the client asks for
// it: a read first takes what the socket holds without waiting, and only a
// read that finds it empty arms its deadlines and waits for the socket. Each
// frame is read exactly, never further: a relay that takes the connection
// over after the start frame reads on from there.
struct FrameDeadlines {
  Deadline frame;
  // The buffered body's, while it is collected; "whole response deadline"
  // when it passes first.
  Deadline whole;
};

std::optional<core::Error> socket_error(const boost::system::error_code& ec) {
  return core::Error(ec.message(), core::ErrorCode::io,
                     ec.category() == boost::system::system_category() ? ec.value() : 0);
}

asio::awaitable<std::optional<core::Error>> wait_readable(BrokerSocket& socket, const FrameDeadlines& d,
                                                          core::Clock& clock) {
  const bool whole_first = d.whole && (!d.frame || *d.whole <= *d.frame);
  const Deadline first = whole_first ? d.whole : d.frame;
  const auto late = [&] {
    if (whole_first) return core::Error("whole response deadline", core::ErrorCode::timeout);
    return core::Error(std::string(kFrameTimeout), core::ErrorCode::timeout);
  };
  boost::system::error_code ec;
  if (!first) {
    std::tie(ec) = co_await socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable));
  } else {
    auto raced = co_await core::before_deadline(
        socket.async_wait(asio::socket_base::wait_read, asio::as_tuple(asio::use_awaitable)), clock, *first);
    if (!raced) co_return late();
    std::tie(ec) = *raced;
  }
  if (ec) co_return socket_error(ec);
  co_return std::nullopt;
}

// Reads into `room` until at least `need` bytes have come (`got` counts
// them); `eof_text` names an end of the stream first.
asio::awaitable<std::optional<core::Error>> fill(BrokerSocket& socket, std::span<char> room, std::size_t need,
                                                 std::size_t& got, const FrameDeadlines& d, core::Clock& clock,
                                                 std::string_view eof_text) {
  while (got < need) {
    const ssize_t n = ::recv(socket.native_handle(), room.data() + got, room.size() - got, MSG_DONTWAIT);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) co_return core::Error(std::string(eof_text), core::ErrorCode::io);
    const int error = errno;
    if (error == EINTR) continue;
    if (error != EAGAIN && error != EWOULDBLOCK) {
      co_return socket_error(boost::system::error_code(error, boost::system::system_category()));
    }
    if (auto failed = co_await wait_readable(socket, d, clock)) co_return failed;
  }
  co_return std::nullopt;
}

// Fills `into` exactly.
asio::awaitable<std::optional<core::Error>> fill(BrokerSocket& socket, std::span<char> into, const FrameDeadlines& d,
                                                 core::Clock& clock, std::string_view eof_text) {
  std::size_t got = 0;
  co_return co_await fill(socket, into, into.size(), got, d, clock, eof_text);
}

// The length a frame's 4-byte prefix gives, checked against `max_len`
// before anything is allocated for it.
core::Result<std::size_t> frame_length(const char* prefix, std::size_t max_len) {
  const auto* p = reinterpret_cast<const unsigned char*>(prefix);
  const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
  if (len == 0 || len > max_len) return core::fail(std::string(kFrameSize), core::ErrorCode::invalid_input);
  return len;
}

// One frame's body, as read_frame reads it: the length checked against
// `max_len` before anything is allocated, the same failure texts.
asio::awaitable<core::Result<std::string>> read_owner_frame(BrokerSocket& socket, std::size_t max_len,
                                                            const FrameDeadlines& d, core::Clock& clock) {
  std::array<char, 4> prefix{};
  if (auto failed = co_await fill(socket, prefix, d, clock, kFrameHeaderEof)) co_return std::unexpected(*failed);
  const auto len = frame_length(prefix.data(), max_len);
  if (!len) co_return std::unexpected(len.error());
  std::string body(*len, '\0');
  if (auto failed = co_await fill(socket, body, d, clock, kFrameBodyEof)) co_return std::unexpected(*failed);
  co_return body;
}

// The body frames of a buffered answer, read as the socket holds them:
// nothing takes the connection over after them, so one read may take
// several (the owner mostly writes them all at once). Same checks and
// failure texts as read_owner_frame.
class BodyFrames {
 public:
  // The next frame's body; the view holds until the next call.
  asio::awaitable<core::Result<std::string_view>> next(BrokerSocket& socket, std::size_t max_len,
                                                       const FrameDeadlines& d, core::Clock& clock) {
    if (auto failed = co_await hold(socket, 4, d, clock, kFrameHeaderEof)) co_return std::unexpected(*failed);
    const auto len = frame_length(bytes_.data() + begin_, max_len);
    if (!len) co_return std::unexpected(len.error());
    if (auto failed = co_await hold(socket, 4 + *len, d, clock, kFrameBodyEof)) co_return std::unexpected(*failed);
    const std::string_view body(bytes_.data() + begin_ + 4, *len);
    begin_ += 4 + *len;
    co_return body;
  }

 private:
  static constexpr std::size_t kReadStep = 16 * 1024;

  // At least `need` unread bytes in the buffer.
  asio::awaitable<std::optional<core::Error>> hold(BrokerSocket& socket, std::size_t need, const FrameDeadlines& d,
                                                   core::Clock& clock, std::string_view eof_text) {
    const std::size_t unread = end_ - begin_;
    if (unread >= need) co_return std::nullopt;
    if (bytes_.size() - begin_ < need) {
      std::memmove(bytes_.data(), bytes_.data() + begin_, unread);
      begin_ = 0;
      end_ = unread;
      if (bytes_.size() < need) bytes_.resize(std::max(need, kReadStep));
    }
    std::size_t got = 0;
    auto failed = co_await fill(socket, std::span<char>(bytes_.data() + end_, bytes_.size() - end_), need - unread, got,
                                d, clock, eof_text);
    end_ += got;
    co_return failed;
  }

  std::string bytes_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// --- the exchange -----------------------------------------------------------

asio::awaitable<std::optional<std::string>> connect_owner(BrokerSocket& socket, const std::string& path,
                                                          core::Clock& clock, core::Clock::Duration limit) {
  asio::local::stream_protocol::endpoint endpoint;
  try {
    endpoint = asio::local::stream_protocol::endpoint(path);
  } catch (const boost::system::system_error& e) {
    co_return "connect: " + e.code().message();
  }
  // A listener with room in its backlog takes the connection at once, and
  // only a full one is waited for.
  boost::system::error_code ec;
  socket.open(asio::local::stream_protocol(), ec);
  if (!ec) socket.native_non_blocking(true, ec);
  if (ec) co_return "connect: " + ec.message();
  int connected = 0;
  do {
    connected = ::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size()));
  } while (connected != 0 && errno == EINTR);
  if (connected == 0) co_return std::nullopt;
  if (const int error = errno; error != EAGAIN) {
    co_return "connect: " + boost::system::error_code(error, boost::system::system_category()).message();
  }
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

asio::awaitable<std::optional<std::string>> send_request(BrokerSocket& socket, AccountForwardRequest& request,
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
  auto frame = encode_signed_request(parts);
  // The body lives on only in its encoding.
  std::string().swap(request.body);
  if (!frame) co_return std::string(frame.error());
  auto written = co_await write_frame_until(socket, *frame, deadline_after(clock, kHandshakeWindow), clock);
  if (written) co_return std::nullopt;
  switch (written.error().failure) {
    case FrameWriteFailure::too_large:
      co_return "frame too large";
    case FrameWriteFailure::deadline:
      co_return "write timeout";
    case FrameWriteFailure::zero:
      co_return "write zero";
    case FrameWriteFailure::io:
      break;
  }
  co_return std::move(written.error().system_text);
}

struct StartFrame {
  std::uint16_t status = 0;
  std::string content_type;
};

asio::awaitable<std::expected<StartFrame, std::string>> read_start(BrokerSocket& socket,
                                                                   ResponseFrameChecker& checker,
                                                                   std::string_view request_id, core::Clock& clock,
                                                                   core::Clock::Duration wait) {
  auto body = co_await read_owner_frame(socket, kStartFrameMaxBytes, {deadline_after(clock, wait), std::nullopt}, clock);
  if (!body) co_return failure(body.error().message);
  auto frame = checker.check_view(*body, request_id, 0);
  if (!frame) co_return failure(frame.error().message);
  if (frame->type != records::kFrameStart || !frame->status || !frame->content_type ||
      !frame->payload_base64.empty()) {
    co_return failure("invalid start frame");
  }
  if (*frame->status < 100 || *frame->status > 999) co_return failure("invalid status");
  co_return StartFrame{*frame->status, std::string(*frame->content_type)};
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

asio::awaitable<std::expected<std::string, std::string>> collect_body(BrokerSocket& socket, const BodyCollection& c,
                                                                      core::Clock& clock,
                                                                      const AccountClientTimings& timings) {
  const Deadline whole = deadline_after(clock, timings.whole_body);
  std::string body;
  BodyFrames frames;
  for (std::uint64_t counter = 1;; ++counter) {
    if (counter > kAccountMaxBodyFrames) co_return failure("too many response frames");
    auto read =
        co_await frames.next(socket, kResponseFrameMaxBytes, {deadline_after(clock, timings.body_frame), whole}, clock);
    if (!read) co_return failure(read.error().message);
    auto frame = c.checker.check_view(*read, c.request_id, counter);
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
  auto challenge_frame =
      co_await read_owner_frame(socket, kChallengeMaxBytes, {deadline_after(clock, kHandshakeWindow), std::nullopt}, clock);
  if (!challenge_frame) co_return failure(challenge_frame.error().message);
  auto challenge = check_challenge(*challenge_frame, key, clock);
  if (!challenge) co_return failure(challenge.error().message);

  const std::string request_id = core::uuid_v4();
  if (auto refused = co_await send_request(socket, request, challenge->challenge, request_id, clock)) {
    co_return failure(*refused);
  }

  ResponseFrameChecker checker(key);
  auto start = co_await read_start(socket, checker, request_id, clock, timings.start_frame);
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

  auto body = co_await collect_body(socket, BodyCollection{checker, request_id, limit}, clock, timings);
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

std::expected<std::string, std::string_view> encode_signed_request(const SignedRequestParts& parts) {
  const RequestFrame f = request_frame(parts);
  const std::size_t total = frame_size(f, parts.body.size());
  if (total > kWireRequestMaxBytes) return std::unexpected(std::string_view("frame too large"));

  std::string out;
  out.reserve(total);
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
  return out;
}

asio::awaitable<AccountForwardResult> forward_account_request(AccountForwardRequest request, core::Clock& clock,
                                                              AccountClientTimings timings) {
  BrokerSocket socket(co_await asio::this_coro::executor);
  if (auto refused = co_await connect_owner(socket, request.settings->socket_path, clock, timings.connect)) {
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
