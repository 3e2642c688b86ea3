#include "brokers/owner/owner_framing.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "brokers/event_lines.hpp"
#include "brokers/protocol.hpp"
#include "core/text/base64_append.hpp"
#include "core/async/channel.hpp"
#include "core/crypto/crypto.hpp"
#include "core/async/deadline_race.hpp"
#include "core/runtime/per_thread.hpp"
#include "core/text/text.hpp"
#include "redaction/json_redaction.hpp"
#include "redaction/registry.hpp"

namespace ombrel::brokers {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kJsonType = "application/json";
constexpr std::string_view kEventStreamType = "text/event-stream";
constexpr std::string_view kOctetStreamType = "application/octet-stream";

constexpr std::string_view kMessagesRoutePath = "/api/sessions/:session_id/messages";
constexpr std::string_view kCredentialRoutePath = "/api/collection/voice/sessions/:id/credential";

// What an account user gets in place of any failed response's body.
constexpr std::string_view kFailedResponseBody = R"({"error":"account request failed"})";
constexpr std::string_view kInvalidStreamEvent = "event: error\ndata: {\"error\":\"invalid stream event\"}\n\n";
constexpr std::string_view kUnsupportedPayloadLine = "data: {\"error\":\"unsupported stream payload\"}\n";

constexpr std::string_view kStreamLimit = "stream limit";
constexpr std::string_view kStreamDeadline = "stream deadline";

std::unexpected<core::Error> relay_failure(std::string_view text,
                                           core::ErrorCode code = core::ErrorCode::invalid_input) {
  return core::fail(std::string(text), code);
}

bool usable_header_value(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == 0x09 || (b >= 0x20 && b <= 0x7E);
  });
}

bool is_credential_route(const AccountContractRoute& route) {
  return route.method == "POST" && route.path == kCredentialRoutePath;
}

core::Clock::MonoTime earlier(core::Clock::MonoTime a, Deadline b) { return b ? std::min(a, *b) : a; }

// A frame encoder with the key it was set up for: its key set-up and its
// texts' room serve every relay a thread frames under the same key. Each
// frame is encoded whole, without a wait in between, and the encoder starts
// over when the request id changes, so relays that take turns on a thread
// can share one.
struct EncoderCache {
  std::string key;
  std::unique_ptr<ResponseFrameEncoder> encoder;

  ~EncoderCache() { core::wipe_secret(key); }

  ResponseFrameEncoder& for_key(std::string_view wanted) {
    if (!encoder || !core::constant_time_equals(key, wanted)) {
      encoder = std::make_unique<ResponseFrameEncoder>(wanted);
      core::wipe_secret(key);
      key.assign(wanted);
    }
    return *encoder;
  }
};

ResponseFrameEncoder& thread_encoder(std::string_view key) { return core::thread_scratch<EncoderCache>().for_key(key); }

// Writes the frames of one relay in order, numbering them. Every frame but
// the stream's closing error frame must be out before the whole relay's
// deadline. A stream's data frames may be queued and go out together, in one
// system call where the socket takes them at once; the peer sees the same
// bytes, frame after frame, as if each had been written on its own.
class FrameWriter {
 public:
  FrameWriter(const OwnerRelayTarget& target, Deadline whole) : target_(target), whole_(whole) {}

  std::uint64_t next_sequence() const { return sequence_; }

  asio::awaitable<core::Result<void>> start(std::uint16_t status, std::string_view content_type) {
    return write("start", status, content_type, {}, true);
  }
  asio::awaitable<core::Result<void>> data(std::string_view payload) {
    return write("data", std::nullopt, std::nullopt, payload, true);
  }
  asio::awaitable<core::Result<void>> end() { return write("end", std::nullopt, std::nullopt, {}, true); }
  // The last frame of a stream cut off by one of its own limits.
  asio::awaitable<core::Result<void>> error(std::string_view text) {
    return write("error", std::nullopt, std::nullopt, text, false);
  }

  // A data frame held back until flush() or the next frame written, with
  // the checks writing it now would make. `now` is the clock's reading for
  // this piece of the stream. False, with nothing queued, when the whole
  // relay's deadline has passed: the caller flushes what is queued and
  // fails.
  core::Result<bool> queue_data(std::string_view payload, core::Clock::MonoTime now) {
    if (whole_ && *whole_ - now <= core::Clock::Duration::zero()) return false;
    auto queued = encode("data", std::nullopt, std::nullopt, payload);
    if (!queued) return std::unexpected(std::move(queued.error()));
    return true;
  }

  // A frame of any type held back until flush(), with the whole relay's
  // deadline checked as writing it now would check it.
  core::Result<void> queue(std::string_view type, std::optional<std::uint16_t> status,
                           std::optional<std::string_view> content_type, std::string_view payload) {
    if (whole_ && *whole_ - target_.clock.mono_now() <= core::Clock::Duration::zero()) {
      return relay_failure("response total deadline", core::ErrorCode::timeout);
    }
    return encode(type, status, content_type, payload);
  }

  // Room for a start frame, one data frame of `payload_bytes` and an end
  // frame, so that queueing them moves nothing.
  void reserve_for(std::size_t payload_bytes) {
    queued_.reserve(queued_.size() + core::base64_encoded_size(payload_bytes) + 3 * kFrameOverheadBytes);
  }

  // Whether so much is queued that it should go out before more is added.
  bool queue_full() const { return queued_.size() >= kFlushBytes; }

  bool has_queued() const { return !queued_.empty(); }

  // Writes every queued frame. The socket usually takes them all at once;
  // when it does not, each frame still gets the wait it would have had on
  // its own, from the moment the frame before it was out, while whatever
  // the socket takes once it has room goes in one system call.
  asio::awaitable<core::Result<void>> flush() {
    if (queued_.empty()) co_return core::Result<void>{};
    const std::string_view all = queued_;
    std::size_t done = 0;
    std::size_t frame = 0;  // the first frame not wholly sent
    std::size_t timed_frame = frame_ends_.size();
    FrameWait wait;
    while (true) {
      auto sent = send_encoded_frames_now(target_.socket, all.substr(done));
      if (!sent) {
        drop_queued();
        co_return std::unexpected(std::move(sent.error()));
      }
      done += *sent;
      if (done == all.size()) break;
      while (frame_ends_[frame] <= done) ++frame;
      if (frame != timed_frame) {
        timed_frame = frame;
        wait = frame_wait(true);
      }
      auto room = co_await wait_for_response_room(target_.socket, wait.deadline, target_.clock);
      if (!room) {
        drop_queued();
        co_return wait.failure(std::move(room.error()));
      }
    }
    drop_queued();
    co_return core::Result<void>{};
  }

 private:
  static constexpr std::size_t kFlushBytes = 262'144;
  // More than a frame's members and MAC take besides its payload, with a
  // long request id and content type.
  static constexpr std::size_t kFrameOverheadBytes = 512;

  core::Result<void> encode(std::string_view type, std::optional<std::uint16_t> status,
                            std::optional<std::string_view> content_type, std::string_view payload) {
    const ResponseFrameParts parts{target_.request_id, sequence_, type, status, content_type, payload};
    if (!thread_encoder(target_.key).append(queued_, parts)) return relay_failure("frame too large");
    frame_ends_.push_back(queued_.size());
    ++sequence_;
    return {};
  }

  void drop_queued() {
    queued_.clear();
    frame_ends_.clear();
  }

  // How long one frame's write may take: the frame write wait, cut short by
  // the whole relay's deadline when `within_whole`.
  struct FrameWait {
    Deadline deadline;
    bool whole_binds = false;
    bool expired = false;  // the whole relay's deadline has passed already

    std::unexpected<core::Error> failure(core::Error e) const {
      if (whole_binds && e.code == core::ErrorCode::timeout) {
        return relay_failure("response total deadline", core::ErrorCode::timeout);
      }
      return std::unexpected(std::move(e));
    }
  };

  FrameWait frame_wait(bool within_whole) const {
    FrameWait wait;
    core::Clock::Duration timeout = target_.timings.frame_write;
    if (within_whole && whole_) {
      const auto left = *whole_ - target_.clock.mono_now();
      wait.expired = left <= core::Clock::Duration::zero();
      if (left < timeout) {
        timeout = std::max(left, core::Clock::Duration::zero());
        wait.whole_binds = true;
      }
    }
    wait.deadline = deadline_after(target_.clock, timeout);
    return wait;
  }

  // Writes `bytes` within the frame write wait, cut short by the whole
  // relay's deadline when `within_whole`. Frames `checked` against that
  // deadline when they were queued are still tried once at once.
  asio::awaitable<core::Result<void>> write_bounded(std::string_view bytes, bool within_whole, bool checked) {
    const FrameWait wait = frame_wait(within_whole);
    if (wait.expired && !checked) co_return relay_failure("response total deadline", core::ErrorCode::timeout);
    auto written = co_await write_encoded_frames(target_.socket, bytes, wait.deadline, target_.clock);
    if (!written) co_return wait.failure(std::move(written.error()));
    co_return written;
  }

  asio::awaitable<core::Result<void>> write(std::string_view type, std::optional<std::uint16_t> status,
                                            std::optional<std::string_view> content_type, std::string_view payload,
                                            bool within_whole) {
    auto flushed = co_await flush();
    if (!flushed) co_return flushed;
    if (within_whole && whole_ && *whole_ - target_.clock.mono_now() <= core::Clock::Duration::zero()) {
      co_return relay_failure("response total deadline", core::ErrorCode::timeout);
    }
    auto encoded = encode(type, status, content_type, payload);
    if (!encoded) co_return encoded;
    auto written = co_await write_bounded(queued_, within_whole, true);
    drop_queued();
    co_return written;
  }

  const OwnerRelayTarget& target_;
  Deadline whole_;
  std::uint64_t sequence_ = 0;
  std::string queued_;
  std::vector<std::size_t> frame_ends_;
};

// One outcome of a body's `next`: a piece, its end, or its failure.
struct PumpItem {
  std::optional<std::string> piece;
  bool failed = false;
};

// `next` with its failure as a value: a race against a timer ends with the
// first operation that succeeds, so a throwing body must not count as one
// still running.
asio::awaitable<PumpItem> poll_body(http::StreamBody& body) {
  PumpItem item;
  try {
    item.piece = co_await body.next();
  } catch (...) {
    item.failed = true;
  }
  co_return item;
}

// --- buffered relay ------------------------------------------------------------

// The whole body, at most `limit` bytes, before `deadline`. With `keep`
// false the bytes are only counted (an error body is replaced anyway).
asio::awaitable<core::Result<std::string>> collect_body(http::Reply::Body& body, std::size_t limit, bool keep,
                                                        core::Clock::MonoTime deadline, std::string_view late_text,
                                                        core::Clock& clock) {
  const auto too_large = [] { return relay_failure("response too large"); };
  if (auto* text = std::get_if<std::string>(&body)) {
    if (text->size() > limit) co_return too_large();
    co_return keep ? std::move(*text) : std::string();
  }
  if (auto* shared = std::get_if<http::SharedBody>(&body)) {
    if (!shared->data) co_return std::string();
    if (shared->length > limit) co_return too_large();
    co_return keep ? std::string(shared->view()) : std::string();
  }
  auto* stream = std::get_if<http::StreamBody>(&body);
  // A connection hand-over is no body that could be collected.
  if (!stream || !stream->next) co_return too_large();
  std::string collected;
  std::size_t seen = 0;
  while (true) {
    auto raced = co_await core::before_deadline(poll_body(*stream), clock, deadline);
    if (!raced) co_return relay_failure(late_text, core::ErrorCode::timeout);
    auto& [piece, failed] = *raced;
    if (failed) co_return too_large();
    if (!piece) break;
    seen += piece->size();
    if (seen > limit) co_return too_large();
    if (keep) collected.append(*piece);
  }
  co_return collected;
}

// The payload that goes out for a collected body.
core::Result<std::string> buffered_payload(std::uint16_t status, std::string_view content_type, std::string body) {
  if (status >= 400) return std::string(kFailedResponseBody);
  if (content_type == kVoiceCredentialContentType) {
    auto value = redaction::parse_json_text(body);
    if (!value) return relay_failure("invalid voice credential JSON");
    try {
      return redaction::write_compact_json(*value);
    } catch (const std::exception&) {
      return relay_failure("voice credential JSON");
    }
  }
  return redact_json_response_body(content_type, body);
}

// The most a relayed reply of `route` may carry.
std::size_t response_limit(const AccountContractRoute& route) {
  return route.path == kMessagesRoutePath ? kOwnerMessagesResponseLimit : kOwnerResponseLimit;
}

// What a buffered relay sends as data for a body collected whole: nothing
// for 202 and 204 (which must have carried nothing), otherwise the payload,
// within `limit`.
core::Result<std::string> buffered_relay_payload(std::uint16_t status, std::string_view content_type,
                                                 std::string collected, std::size_t limit) {
  if (status == 202 || status == 204) {
    if (!collected.empty()) return relay_failure("empty response status carried a body");
    return std::string();
  }
  auto payload = buffered_payload(status, content_type, std::move(collected));
  if (!payload) return std::unexpected(std::move(payload.error()));
  if (payload->size() > limit) return relay_failure("response too large");
  return payload;
}

// The payload in data frames of at most kResponseChunkBytes, then the end.
asio::awaitable<core::Result<void>> send_payload_and_end(FrameWriter& frames, std::string_view all) {
  for (std::size_t at = 0; at < all.size(); at += kResponseChunkBytes) {
    auto sent = co_await frames.data(all.substr(at, kResponseChunkBytes));
    if (!sent) co_return sent;
  }
  co_return co_await frames.end();
}

// A reply body the handler produced whole, in memory: it is framed without
// waiting for anything.
bool is_whole_body(const http::Reply::Body& body) {
  return std::holds_alternative<std::string>(body) || std::holds_alternative<http::SharedBody>(body);
}

// The start frame, then `failure`: how a buffered relay ends that fails after
// its start.
asio::awaitable<core::Result<void>> start_then_fail(FrameWriter& frames, std::uint16_t status,
                                                    std::string_view content_type,
                                                    std::unexpected<core::Error> failure) {
  auto started = co_await frames.start(status, content_type);
  if (!started) co_return started;
  co_return failure;
}

// A buffered relay of a body held whole. The payload is made before anything
// is written; when it fits one data frame, the start, data and end frames go
// out together, in one system call where the socket takes them at once, so
// the peer reads the whole answer with one wake-up. The peer sees the same
// frames as from relay_buffered, and every failure leaves the start frame
// written, as there.
asio::awaitable<core::Result<void>> relay_whole_body(FrameWriter& frames, const AccountContractRoute& route,
                                                     std::uint16_t status, std::string_view content_type,
                                                     http::Reply::Body& body) {
  const std::size_t limit = response_limit(route);
  const auto fail_after_start = [&](std::unexpected<core::Error> failure) {
    return start_then_fail(frames, status, content_type, std::move(failure));
  };
  std::string whole;
  if (auto* text = std::get_if<std::string>(&body)) {
    whole = std::move(*text);
  } else if (const auto& shared = std::get<http::SharedBody>(body); shared.data) {
    if (shared.length > limit) co_return co_await fail_after_start(relay_failure("response too large"));
    whole = std::string(shared.view());
  }
  if (whole.size() > limit) co_return co_await fail_after_start(relay_failure("response too large"));
  // An error body is replaced whole and never looked at.
  if (status >= 400) std::string().swap(whole);
  auto payload = buffered_relay_payload(status, content_type, std::move(whole), limit);
  if (!payload) co_return co_await fail_after_start(std::unexpected(std::move(payload.error())));
  if (payload->size() > kResponseChunkBytes) {
    auto started = co_await frames.start(status, content_type);
    if (!started) co_return started;
    co_return co_await send_payload_and_end(frames, *payload);
  }
  frames.reserve_for(payload->size());
  auto queued = frames.queue("start", status, content_type, {});
  if (queued && !payload->empty()) queued = frames.queue("data", std::nullopt, std::nullopt, *payload);
  if (queued) queued = frames.queue("end", std::nullopt, std::nullopt, {});
  auto flushed = co_await frames.flush();
  if (!flushed) co_return flushed;
  co_return queued;
}

asio::awaitable<core::Result<void>> relay_buffered(FrameWriter& frames, const OwnerRelayTarget& target,
                                                   const AccountContractRoute& route, std::uint16_t status,
                                                   std::string_view content_type, http::Reply::Body& body,
                                                   Deadline whole) {
  const std::size_t limit = response_limit(route);
  const Deadline own = deadline_after(target.clock, target.timings.body_collection);
  const bool whole_binds = whole && (!own || *whole < *own);
  const auto deadline = whole_binds ? *whole : own.value_or(core::Clock::MonoTime::max());
  auto collected = co_await collect_body(body, limit, status < 400, deadline,
                                         whole_binds ? "response total deadline" : "response deadline", target.clock);
  if (!collected) co_return std::unexpected(std::move(collected.error()));
  auto payload = buffered_relay_payload(status, content_type, std::move(*collected), limit);
  if (!payload) co_return std::unexpected(std::move(payload.error()));
  co_return co_await send_payload_and_end(frames, *payload);
}

// --- stream relay --------------------------------------------------------------

// Polls the body in a task of its own, ahead of the relay, so that a wait
// that gives up (to send a keep-alive, or at a deadline) never abandons a
// piece the body has already handed out, and so that pieces which are ready
// together are relayed together. The pump stays at most kPumpAheadPieces
// pieces and kPumpAheadBytes bytes ahead. The relay takes what is in `ready`
// and rings `room`; the pump rings `doorbell` whenever it adds to it while
// it is empty. A lost ring costs nothing: both sides look at the queue
// before they wait.
constexpr std::size_t kPumpAheadPieces = 256;
constexpr std::size_t kPumpAheadBytes = 262'144;

struct StreamPump {
  explicit StreamPump(http::StreamBody b) : body(std::move(b)) {}

  // Everything ready, oldest first.
  std::deque<PumpItem> take_all() {
    std::lock_guard lock(mutex);
    std::deque<PumpItem> items;
    items.swap(ready);
    ready_bytes = 0;
    return items;
  }

  struct Added {
    bool was_empty = false;  // the relay may be waiting for it
    bool room = false;       // for one more piece
  };

  Added add(PumpItem item) {
    std::lock_guard lock(mutex);
    const bool was_empty = ready.empty();
    ready_bytes += item.piece ? item.piece->size() : 0;
    ready.push_back(std::move(item));
    return Added{was_empty, has_room_locked()};
  }

  bool has_room() {
    std::lock_guard lock(mutex);
    return has_room_locked();
  }

  void stop() {
    room.close();
    doorbell.close();
    cancel.emit(asio::cancellation_type::terminal);
  }

  http::StreamBody body;
  std::mutex mutex;
  std::deque<PumpItem> ready;
  std::size_t ready_bytes = 0;
  core::Channel<char> doorbell{1};
  core::Channel<char> room{1};
  asio::cancellation_signal cancel;

 private:
  bool has_room_locked() const { return ready.size() < kPumpAheadPieces && ready_bytes < kPumpAheadBytes; }
};

asio::awaitable<void> run_pump(std::shared_ptr<StreamPump> pump) {
  while (true) {
    PumpItem item = co_await poll_body(pump->body);
    const bool last = item.failed || !item.piece;
    const auto added = pump->add(std::move(item));
    // A queue that held something already has been rung for.
    if (added.was_empty) pump->doorbell.try_send('x');
    if (last) co_return;
    if (added.room) continue;
    // Wait until the relay has taken what is there.
    while (true) {
      if (!co_await pump->room.receive()) co_return;
      if (pump->has_room()) break;
    }
  }
}

// Where the stream is after a step: still going, or finished (a limit's
// error frame written, or the body ended and the end frame written).
enum class StreamStep { go_on, done };

// Size of the first event in `buffer` from `begin` (boundary included), with
// the search starting at `from`; 0 when no boundary has arrived yet. The
// earlier of "\n\n" and "\r\n\r\n" wins.
std::size_t first_event_end(std::string_view buffer, std::size_t begin, std::size_t from) {
  for (std::size_t at = from; at < buffer.size();) {
    const void* hit = std::memchr(buffer.data() + at, '\n', buffer.size() - at);
    if (!hit) return 0;
    const std::size_t nl = static_cast<std::size_t>(static_cast<const char*>(hit) - buffer.data());
    if (nl + 1 < buffer.size() && buffer[nl + 1] == '\n') return nl + 2;
    if (nl > begin && buffer[nl - 1] == '\r' && nl + 2 < buffer.size() && buffer[nl + 1] == '\r' &&
        buffer[nl + 2] == '\n') {
      return nl + 3;
    }
    at = nl + 1;
  }
  return 0;
}

class StreamRelay {
 public:
  StreamRelay(FrameWriter& frames, const OwnerRelayTarget& target, std::shared_ptr<StreamPump> pump)
      : frames_(frames), target_(target), pump_(std::move(pump)) {}

  asio::awaitable<core::Result<void>> run() {
    auto& clock = target_.clock;
    const core::Clock::MonoTime started = clock.mono_now();
    lifetime_ = deadline_from(started, target_.timings.stream_lifetime);
    const auto keep_alive = pump_->body.keep_alive;
    const bool keeps_alive = keep_alive && *keep_alive > std::chrono::milliseconds::zero();
    last_piece_ = started;
    while (true) {
      // One reading of the clock serves every piece already at hand.
      if (taken_.empty()) now_ = clock.mono_now();
      if (lifetime_ && now_ >= *lifetime_) {
        auto cut = co_await cut_off(kStreamDeadline);
        if (!cut) co_return std::unexpected(std::move(cut.error()));
        co_return core::Result<void>{};
      }
      std::optional<PumpItem> item;
      core::Clock::MonoTime keep_alive_at = core::Clock::MonoTime::max();
      if (!taken_.empty()) {
        item.emplace(std::move(taken_.front()));
        taken_.pop_front();
      } else {
        const auto idle_at =
            earlier(deadline_from(now_, target_.timings.stream_wait).value_or(core::Clock::MonoTime::max()), lifetime_);
        if (keeps_alive) keep_alive_at = last_piece_ + *keep_alive;
        auto next = co_await next_item(std::min(idle_at, keep_alive_at));
        if (!next) co_return std::unexpected(std::move(next.error()));
        item = std::move(*next);
        if (item && waited_) now_ = clock.mono_now();
      }
      StreamStep step = StreamStep::go_on;
      if (item) {
        if (item->failed) {
          // What came before the failure still goes out.
          auto flushed = co_await frames_.flush();
          if (!flushed) co_return flushed;
          co_return relay_failure("stream failed", core::ErrorCode::io);
        }
        if (!item->piece) co_return co_await finish();
        auto fed = co_await feed(*item->piece);
        if (!fed) co_return std::unexpected(std::move(fed.error()));
        step = *fed;
      } else if (lifetime_ && clock.mono_now() >= *lifetime_) {
        continue;  // the deadline frame, above
      } else if (keeps_alive && clock.mono_now() >= keep_alive_at) {
        // Quiet but alive: what the HTTP transport would send now.
        now_ = clock.mono_now();
        auto fed = co_await feed(pump_->body.keep_alive_text);
        if (!fed) co_return std::unexpected(std::move(fed.error()));
        step = *fed;
      } else {
        co_return relay_failure("stream idle deadline", core::ErrorCode::timeout);
      }
      if (step == StreamStep::done) co_return core::Result<void>{};
    }
  }

 private:
  // The body's next outcome, or nullopt when `wake` came first. Frames
  // queued for the pieces taken before go out before any wait.
  asio::awaitable<core::Result<std::optional<PumpItem>>> next_item(core::Clock::MonoTime wake) {
    // A write that had to wait makes the clock's reading stale.
    waited_ = taken_.empty() && frames_.has_queued();
    if (waited_) {
      auto flushed = co_await frames_.flush();
      if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    }
    // A body with pieces ready hands them to the pump as soon as it has run
    // once: let it, before arming a timer.
    bool yielded = false;
    while (true) {
      if (taken_.empty()) {
        taken_ = pump_->take_all();
        if (!taken_.empty()) pump_->room.try_send('x');
      }
      if (!taken_.empty()) {
        PumpItem item = std::move(taken_.front());
        taken_.pop_front();
        co_return std::optional<PumpItem>(std::move(item));
      }
      if (target_.clock.mono_now() >= wake) co_return std::optional<PumpItem>();
      waited_ = true;
      if (!yielded) {
        yielded = true;
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        continue;
      }
      co_await core::before_deadline(pump_->doorbell.receive(), target_.clock, wake);
    }
  }

  asio::awaitable<core::Result<StreamStep>> cut_off(std::string_view text) {
    auto written = co_await frames_.error(text);
    if (!written) co_return std::unexpected(std::move(written.error()));
    co_return StreamStep::done;
  }

  // What became of one event: its frame queued, or the stream stopped by a
  // limit or by the whole relay's deadline.
  enum class Queued { yes, limit, total_deadline };

  // Queues the frame of one event already rewritten.
  core::Result<Queued> queue_rewritten(std::string_view rewritten) {
    if (rewritten.size() > kOwnerStreamEventMaxBytes || rewritten.size() > kOwnerStreamTotalBytes - sent_) {
      return Queued::limit;
    }
    auto queued = frames_.queue_data(rewritten, now_);
    if (!queued) return std::unexpected(std::move(queued.error()));
    if (!*queued) return Queued::total_deadline;
    sent_ += rewritten.size();
    return Queued::yes;
  }

  core::Result<Queued> queue_event(std::string_view event) {
    if (event.size() > kOwnerStreamEventMaxBytes) return Queued::limit;
    rewritten_.clear();
    append_sanitized_owner_sse_event(rewritten_, event);
    return queue_rewritten(rewritten_);
  }

  // The end of a stream whose event was not queued.
  asio::awaitable<core::Result<StreamStep>> stop(core::Result<Queued> queued) {
    if (!queued) co_return std::unexpected(std::move(queued.error()));
    if (*queued == Queued::limit) co_return co_await cut_off(kStreamLimit);
    auto flushed = co_await frames_.flush();
    if (!flushed) co_return std::unexpected(std::move(flushed.error()));
    co_return relay_failure("response total deadline", core::ErrorCode::timeout);
  }

  // Adds a piece and rewrites every event it completes onto `batch_`. False
  // when the stream stops at a limit after those events: an event too large
  // to rewrite, or an unfinished one grown past the event limit.
  bool rewrite_events(std::string_view piece) {
    buffer_.append(piece);
    std::size_t begin = 0;
    std::size_t from = scan_from_;
    while (true) {
      const std::size_t end = first_event_end(buffer_, begin, from);
      if (end == 0) break;
      if (end - begin > kOwnerStreamEventMaxBytes) return false;
      append_sanitized_owner_sse_event(batch_, std::string_view(buffer_).substr(begin, end - begin));
      batch_ends_.push_back(batch_.size());
      begin = from = end;
    }
    buffer_.erase(0, begin);
    // A boundary that is only partly there starts within the last 3 bytes.
    scan_from_ = buffer_.size() > 3 ? buffer_.size() - 3 : 0;
    return buffer_.size() <= kOwnerStreamEventMaxBytes;
  }

  // Relays a piece, and the pieces at hand right behind it, in two passes:
  // first every event they complete is rewritten, then the frames are
  // queued in order, each with the checks it would have had on its own.
  // The rewriting then runs over many events in a row, with its code and
  // tables still in cache, as it would on its own.
  asio::awaitable<core::Result<StreamStep>> feed(std::string_view piece) {
    batch_.clear();
    batch_ends_.clear();
    piece_ends_.clear();
    bool within_limits = rewrite_events(piece);
    piece_ends_.push_back(batch_ends_.size());
    while (within_limits && batch_.size() < kBatchBytes && !taken_.empty() && taken_.front().piece) {
      const PumpItem next = std::move(taken_.front());
      taken_.pop_front();
      within_limits = rewrite_events(*next.piece);
      piece_ends_.push_back(batch_ends_.size());
    }
    std::size_t event = 0;
    std::size_t from = 0;
    for (std::size_t p = 0; p < piece_ends_.size(); ++p) {
      // Each later piece is relayed only within the stream's lifetime, as
      // if it had come on its own; a write that waited reads the clock anew.
      if (p > 0 && lifetime_ && now_ >= *lifetime_) co_return co_await cut_off(kStreamDeadline);
      last_piece_ = now_;
      for (; event < piece_ends_[p]; ++event) {
        auto queued = queue_rewritten(std::string_view(batch_).substr(from, batch_ends_[event] - from));
        if (!queued || *queued != Queued::yes) co_return co_await stop(std::move(queued));
        from = batch_ends_[event];
        if (frames_.queue_full()) {
          auto flushed = co_await frames_.flush();
          if (!flushed) co_return std::unexpected(std::move(flushed.error()));
          // The write may have waited.
          now_ = target_.clock.mono_now();
        }
      }
    }
    if (!within_limits) co_return co_await cut_off(kStreamLimit);
    co_return StreamStep::go_on;
  }

  asio::awaitable<core::Result<void>> finish() {
    if (!buffer_.empty()) {
      auto queued = queue_event(buffer_);
      if (!queued || *queued != Queued::yes) {
        auto step = co_await stop(std::move(queued));
        if (!step) co_return std::unexpected(std::move(step.error()));
        co_return core::Result<void>{};
      }
    }
    co_return co_await frames_.end();
  }

  FrameWriter& frames_;
  const OwnerRelayTarget& target_;
  std::shared_ptr<StreamPump> pump_;
  // Pieces taken from the pump and not yet relayed.
  std::deque<PumpItem> taken_;
  // The clock when the piece in hand came, and whether the relay had to
  // wait for it.
  core::Clock::MonoTime now_{};
  bool waited_ = false;
  std::string buffer_;
  std::size_t scan_from_ = 0;
  std::size_t sent_ = 0;
  // The event being relayed, rewritten; its room is kept from one to the next.
  std::string rewritten_;
  // The events of the pieces relayed together, rewritten one after the
  // other: where each ends, and how many events each piece completed
  // (counted from the first).
  static constexpr std::size_t kBatchBytes = 65'536;
  std::string batch_;
  std::vector<std::size_t> batch_ends_;
  std::vector<std::size_t> piece_ends_;
  // The stream's end of life, set when the relay starts.
  Deadline lifetime_;
  // When the last piece (or keep-alive) was relayed.
  core::Clock::MonoTime last_piece_{};
};

asio::awaitable<core::Result<void>> relay_stream(FrameWriter& frames, const OwnerRelayTarget& target,
                                                 http::Reply::Body& body) {
  auto* stream = std::get_if<http::StreamBody>(&body);
  http::StreamBody source;
  if (stream && stream->next) {
    source = std::move(*stream);
  } else {
    // A body held whole is one piece, then the end.
    auto whole = std::make_shared<std::optional<std::string>>(std::string());
    if (auto* text = std::get_if<std::string>(&body)) *whole = std::move(*text);
    if (auto* shared = std::get_if<http::SharedBody>(&body); shared && shared->data) {
      *whole = std::string(shared->view());
    }
    source.next = [whole]() -> asio::awaitable<std::optional<std::string>> {
      auto piece = std::move(*whole);
      whole->reset();
      co_return piece;
    };
  }
  auto pump = std::make_shared<StreamPump>(std::move(source));
  auto executor = co_await asio::this_coro::executor;
  // The pump's task is still being taken down when its completion handler
  // runs, and the cancellation slot it was started with lives in the pump:
  // the last reference goes only in a later turn.
  asio::co_spawn(executor, run_pump(pump),
                 asio::bind_cancellation_slot(pump->cancel.slot(), [pump, executor](const std::exception_ptr&) {
                   asio::post(executor, [pump] {});
                 }));
  StreamRelay relay(frames, target, pump);
  std::optional<core::Result<void>> outcome;
  try {
    outcome = co_await relay.run();
  } catch (...) {
    pump->stop();
    throw;
  }
  pump->stop();
  co_return std::move(*outcome);
}

}  // namespace

OwnerRelayTimings OwnerRelayTimings::scaled(double scale) const {
  if (!(scale > 0.0 && scale < 1.0)) return *this;
  OwnerRelayTimings t = *this;
  t.whole_relay = scale_wait(whole_relay, scale);
  t.body_collection = scale_wait(body_collection, scale);
  t.stream_lifetime = scale_wait(stream_lifetime, scale);
  t.stream_wait = scale_wait(stream_wait, scale);
  t.frame_write = scale_wait(frame_write, scale);
  return t;
}

std::string_view choose_start_content_type(std::uint16_t status, ContractStreaming streaming, bool credential_route,
                                           std::optional<std::string_view> header) {
  const std::string_view value = header && usable_header_value(*header) ? *header : kOctetStreamType;
  if (status >= 400) return kJsonType;
  if (streaming == ContractStreaming::none) {
    if (status == 202 || status == 204) return kJsonType;
    if (value.starts_with(kJsonType)) return kJsonType;
    if (credential_route && value == kVoiceCredentialContentType) return kVoiceCredentialContentType;
    return kOctetStreamType;
  }
  if (streaming == ContractStreaming::sse && value.starts_with(kEventStreamType)) return kEventStreamType;
  return kOctetStreamType;
}

core::Result<std::string> redact_json_response_body(std::string_view start_content_type, std::string_view body) {
  if (!start_content_type.starts_with(kJsonType)) return relay_failure("unsupported upstream content type");
  std::optional<std::string> redacted;
  try {
    redacted = redaction::sanitize_json_text_for_display(body);
  } catch (const std::exception&) {
    return relay_failure("redaction failed");
  }
  if (!redacted) return relay_failure("invalid upstream JSON");
  return std::move(*redacted);
}

std::string sanitize_owner_sse_event(std::string_view event) {
  std::string out;
  append_sanitized_owner_sse_event(out, event);
  return out;
}

void append_sanitized_owner_sse_event(std::string& out, std::string_view event) {
  if (!core::is_valid_utf8(event)) {
    out.append(kInvalidStreamEvent);
    return;
  }
  out.reserve(out.size() + event.size() + 16);
  std::string data;
  bool has_data = false;
  std::size_t at = 0;
  while (at < event.size()) {
    const std::string_view line = next_event_line(event, at);
    if (line.empty()) continue;
    if (line.starts_with("data:")) {
      if (has_data) data.push_back('\n');
      data.append(core::trim_start(line.substr(5)));
      has_data = true;
    } else if (line.starts_with("event:") || line.starts_with("id:") || line.starts_with(":")) {
      out.append(redaction::redact_text(line, redaction::PathPolicy::None, true).text);
      out.push_back('\n');
    } else if (line.starts_with("retry:")) {
      const std::string_view value = core::trim(line.substr(6));
      const bool digits = std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
      if (!value.empty() && value.size() <= 20 && digits) {
        out.append("retry: ");
        out.append(value);
        out.push_back('\n');
      }
    }
  }
  std::optional<std::string> payload;
  if (has_data) {
    try {
      payload = redaction::sanitize_json_text_for_display(data);
    } catch (const std::exception&) {
      payload.reset();
    }
  }
  if (payload) {
    out.append("data: ");
    out.append(*payload);
    out.push_back('\n');
  } else {
    out.append(kUnsupportedPayloadLine);
  }
  out.push_back('\n');
}

asio::awaitable<core::Result<void>> frame_owner_response(const OwnerRelayTarget& target,
                                                        const AccountContractRoute& route, http::Reply reply) {
  const Deadline whole = deadline_after(target.clock, target.timings.whole_relay);
  FrameWriter frames(target, whole);
  const std::uint16_t status = reply.status;
  const std::string_view content_type =
      choose_start_content_type(status, route.streaming, is_credential_route(route), reply.content_type());
  const bool buffered = route.streaming == ContractStreaming::none || status >= 400;
  if (buffered && is_whole_body(reply.body)) {
    co_return co_await relay_whole_body(frames, route, status, content_type, reply.body);
  }
  auto started = co_await frames.start(status, content_type);
  if (!started) co_return started;

  if (route.streaming == ContractStreaming::none || status >= 400) {
    co_return co_await relay_buffered(frames, target, route, status, content_type, reply.body, whole);
  }
  if (route.streaming == ContractStreaming::sse) co_return co_await relay_stream(frames, target, reply.body);
  co_return relay_failure("voice upgrade was not accepted");
}

}  // namespace ombrel::brokers
