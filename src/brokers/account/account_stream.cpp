#include "brokers/account/account_stream.hpp"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "brokers/event_lines.hpp"
#include "brokers/protocol.hpp"
#include "core/text/base64_append.hpp"
#include "core/async/deadline_race.hpp"
#include "core/text/encoding.hpp"
#include "core/text/text.hpp"
#include "redaction/json_redaction.hpp"
#include "redaction/registry.hpp"
#include "records/broker.hpp"

namespace ombrel::brokers {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kUnsupportedPayloadLine = R"(data: {"error":"unsupported stream payload"})";
constexpr std::size_t kMaxRetryDigits = 20;

std::string redact_line(std::string_view text) {
  return redaction::redact_text(text, redaction::PathPolicy::None, true).text;
}

bool is_retry_value(std::string_view value) {
  return !value.empty() && value.size() <= kMaxRetryDigits &&
         std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string_view without_one_space(std::string_view value) {
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  return value;
}

// A field line other than data: the line it becomes, or nothing when it is
// dropped.
std::optional<std::string> field_line(std::string_view line) {
  if (line.front() == ':') return redact_line(line);
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view name = line.substr(0, colon);
  const std::string_view value = without_one_space(line.substr(colon + 1));
  if (name == "event" || name == "id") {
    std::string out(name);
    out.append(": ");
    out.append(redact_line(value));
    return out;
  }
  if (name == "retry" && is_retry_value(value)) return "retry: " + std::string(value);
  return std::nullopt;
}

std::string data_line(std::string_view joined) {
  auto sanitized = redaction::sanitize_json_text_for_display(joined);
  if (!sanitized) return std::string(kUnsupportedPayloadLine);
  std::string out = "data: ";
  out.append(*sanitized);
  return out;
}

bool is_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b <= 0x1F && b != 0x09) || b == 0x7F;
  });
}

// The reply body's life: when the last copy of the body goes, the relay
// learns the client is gone, and sends find the channel closed.
struct BodyPresence {
  std::shared_ptr<AccountStreamLink> link;
  explicit BodyPresence(std::shared_ptr<AccountStreamLink> l) : link(std::move(l)) {}
  BodyPresence(const BodyPresence&) = delete;
  BodyPresence& operator=(const BodyPresence&) = delete;
  ~BodyPresence() {
    link->body_gone.close();
    link->events.close();
  }
};

// The relay parked for room, taken out of the link (empty when it is not
// parked); `turn` marks the relay's queued turn as run.
std::move_only_function<void()> take_room_waiter(AccountStreamLink& link, bool turn) {
  std::lock_guard lock(link.room_mutex);
  if (turn) link.relay_turn_queued = false;
  return std::exchange(link.room_waiter, nullptr);
}

// The relay's own turn, queued when it parks for room, so that it goes on
// even when no reader comes: it resumes the relay if the reader has not.
// Destroyed unrun (its context going away), it drops the parked relay
// without resuming it, as the context drops its other coroutines.
struct RelayTurn {
  std::shared_ptr<AccountStreamLink> link;

  void operator()() {
    auto relay = take_room_waiter(*std::exchange(link, nullptr), true);
    if (relay) relay();
  }
  ~RelayTurn() {
    if (!link) return;
    // Dropped here, after the link's lock is let go.
    auto dropped = take_room_waiter(*link, true);
  }
  explicit RelayTurn(std::shared_ptr<AccountStreamLink> l) : link(std::move(l)) {}
  RelayTurn(RelayTurn&&) = default;
};

// Parks the relay until the reader finds the channel empty or, should the
// reader not come first, until the relay's next turn. One turn queued at a
// time is enough: it runs after any park that came before it.
auto wait_for_room(std::shared_ptr<AccountStreamLink> link) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
      [](auto handler, std::shared_ptr<AccountStreamLink> link) {
        auto executor = asio::get_associated_executor(handler);
        bool queue_turn = false;
        {
          std::lock_guard lock(link->room_mutex);
          // Resumed right here when the waker's thread runs the relay's
          // executor (a reader on the relay's thread hands over without a
          // trip through the scheduler), through that executor otherwise.
          link->room_waiter = [h = std::move(handler)]() mutable { asio::dispatch(std::move(h)); };
          queue_turn = !std::exchange(link->relay_turn_queued, true);
        }
        if (queue_turn) asio::post(executor, RelayTurn(std::move(link)));
      },
      asio::use_awaitable, std::move(link));
}

asio::awaitable<std::optional<std::string>> next_event(std::shared_ptr<AccountStreamLink> link) {
  // An event already queued is taken without a second coroutine.
  if (auto got = link->events.try_receive()) co_return got;
  // The channel is empty: a relay parked for room goes on now, on this
  // thread when it is the relay's.
  if (auto relay = take_room_waiter(*link, false)) {
    relay();
    if (auto got = link->events.try_receive()) co_return got;
  }
  // A relay on this thread that is about to hand over gets its turn before
  // the reader parks.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (auto got = link->events.try_receive()) co_return got;
  co_return co_await link->events.receive();
}

// Whether the event went into the channel within `limit`.
asio::awaitable<bool> hand_off(AccountStreamLink& link, std::string event, core::Clock& clock,
                               core::Clock::Duration limit) {
  // A full channel usually has room again once its reader has had a turn;
  // only then is a timed wait armed, whose losing side ends in a
  // cancellation.
  for (int attempt = 0; attempt < 2; ++attempt) {
    switch (link.events.try_send(std::move(event))) {
      case core::TrySend::kSent:
        co_return true;
      case core::TrySend::kClosed:
        co_return false;
      case core::TrySend::kFull:
        break;
    }
    if (attempt == 0) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
  const Deadline deadline = deadline_after(clock, limit);
  if (!deadline) co_return co_await link.events.send(std::move(event));
  auto sent = co_await core::before_deadline(link.events.send(std::move(event)), clock, *deadline);
  co_return sent.value_or(false);
}

enum class Ending { quiet, failed };

struct RelayState {
  std::uint64_t sequence = 1;
  std::size_t decoded_total = 0;
  std::size_t sent_total = 0;
  std::string buffer;
  // Where the next event to cut starts in the buffer.
  std::size_t cut_at = 0;
  // A rewritten event the channel had no room for yet.
  std::string waiting;
};

// One data frame's payload decoded onto the end of the buffer; false when
// the stream must fail.
bool take_data(RelayState& st, const ResponseFrameView& frame) {
  if (frame.status || frame.content_type) return false;
  // A failed stream is never read further, so nothing needs taking back.
  const std::size_t before = st.buffer.size();
  if (!core::base64_decode_append(st.buffer, frame.payload_base64)) return false;
  const std::size_t chunk = st.buffer.size() - before;
  if (chunk > kAccountEventMaxBytes) return false;
  if (chunk > kAccountStreamTotalBytes - st.decoded_total) return false;
  st.decoded_total += chunk;
  return true;
}

enum class Emitted { all, channel_full, failed };

// Cuts, rewrites and hands over the complete events in the buffer up to
// `limit` while the channel has room, without waiting. With channel_full
// the event that found no room is in `st.waiting`.
Emitted emit_ready_events(RelayState& st, AccountStreamLink& link, std::size_t limit) {
  while (limit - st.cut_at >= 2) {
    const std::string_view rest = std::string_view(st.buffer).substr(st.cut_at, limit - st.cut_at);
    const auto length = account_event_length(rest);
    if (!length) break;
    std::string event = rewrite_account_event(rest.substr(0, *length));
    st.cut_at += *length;
    if (event.size() > kAccountEventMaxBytes) return Emitted::failed;
    if (event.size() > kAccountStreamTotalBytes - st.sent_total) return Emitted::failed;
    st.sent_total += event.size();
    switch (link.events.try_send(std::move(event))) {
      case core::TrySend::kSent:
        continue;
      case core::TrySend::kClosed:
        return Emitted::failed;
      case core::TrySend::kFull:
        st.waiting = std::move(event);
        return Emitted::channel_full;
    }
  }
  return Emitted::all;
}

// Hands over the event that found the channel full, waiting for room, then
// the events after it up to `limit` in the same way: all, or failed.
asio::awaitable<Emitted> emit_after_room(RelayState& st, const std::shared_ptr<AccountStreamLink>& link,
                                         std::size_t limit, core::Clock& clock, const AccountStreamTimings& timings) {
  Emitted emitted = Emitted::channel_full;
  while (emitted == Emitted::channel_full) {
    co_await wait_for_room(link);
    // Resumed by a reader that emptied the channel, or by the relay's own
    // turn: then the timed hand-off waits for a reader that is slow.
    switch (link->events.try_send(std::move(st.waiting))) {
      case core::TrySend::kSent:
        break;
      case core::TrySend::kClosed:
        co_return Emitted::failed;
      case core::TrySend::kFull:
        if (!co_await hand_off(*link, std::move(st.waiting), clock, timings.hand_off)) co_return Emitted::failed;
        break;
    }
    emitted = emit_ready_events(st, *link, limit);
  }
  co_return emitted;
}

// The relay's frame reader: the connection is read in large pieces and the
// frames are cut from them, so a fast owner costs one read per many frames
// instead of a timed wait and its cancelled race per frame. The frame rules
// are read_frame's: the length is checked against the bound before the
// frame is waited for, and one deadline covers the whole frame.
class FrameReader {
 public:
  explicit FrameReader(BrokerSocket& socket) : socket_(socket) {}

  // The next frame's body when it is all here; nullopt when more is needed.
  core::Result<std::optional<std::string_view>> complete() const {
    const std::string_view rest = std::string_view(data_).substr(pos_);
    if (rest.size() < 4) return std::nullopt;
    const auto* p = reinterpret_cast<const unsigned char*>(rest.data());
    const std::size_t len = (std::size_t{p[0]} << 24) | (std::size_t{p[1]} << 16) | (std::size_t{p[2]} << 8) | p[3];
    if (len == 0 || len > kResponseFrameMaxBytes) {
      return core::fail(std::string(kFrameSize), core::ErrorCode::invalid_input);
    }
    if (rest.size() < 4 + len) return std::nullopt;
    return rest.substr(4, len);
  }

  // Marks the frame whose body complete() returned as read; its bytes stay
  // in place, for views into them, until the next release().
  void consume_later(std::size_t body_len) { held_ += 4 + body_len; }

  void release() {
    pos_ += held_;
    held_ = 0;
    if (pos_ == data_.size()) {
      data_.clear();
      pos_ = 0;
    }
  }

  // Reads what is there without waiting: false when nothing was.
  core::Result<bool> read_ready() {
    // Setting the mode costs a system call each time; it is set once.
    if (!socket_.non_blocking()) socket_.non_blocking(true);
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(room(), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) {
      data_.resize(data_.size() - kPiece);
      return false;
    }
    return took(n, ec);
  }

  // Waits for more bytes, racing the frame's deadline and the body going.
  // nullopt when the body went.
  asio::awaitable<std::optional<core::Result<void>>> read_more(Deadline deadline, core::Clock& clock,
                                                              AccountStreamLink& link) {
    const auto buffer = room();
    auto read = socket_.async_read_some(buffer, asio::as_tuple(asio::use_awaitable));
    auto read_or_gone = std::move(read) || link.body_gone.receive();
    std::optional<std::variant<std::tuple<boost::system::error_code, std::size_t>, std::optional<char>>> raced;
    if (deadline) {
      raced = co_await core::before_deadline(std::move(read_or_gone), clock, *deadline);
    } else {
      raced = co_await std::move(read_or_gone);
    }
    if (!raced) {
      data_.resize(data_.size() - kPiece);
      co_return core::Result<void>(core::fail(std::string(kFrameTimeout), core::ErrorCode::timeout));
    }
    if (raced->index() == 1) co_return std::nullopt;
    auto [ec, n] = std::get<0>(*raced);
    auto got = took(n, ec);
    if (!got) co_return core::Result<void>(std::unexpected(std::move(got.error())));
    co_return core::Result<void>{};
  }

 private:
  static constexpr std::size_t kPiece = 65'536;

  // Room for one piece at the end of the data, the consumed front dropped.
  asio::mutable_buffer room() {
    if (pos_ > 0) {
      data_.erase(0, pos_);
      pos_ = 0;
    }
    const std::size_t at = data_.size();
    // The piece is left as it was: the read fills what is kept of it. (The
    // size is given back as asked: libstdc++ 12 may pass the grown capacity.)
    data_.resize_and_overwrite(at + kPiece, [size = at + kPiece](char*, std::size_t) { return size; });
    return asio::buffer(data_.data() + at, kPiece);
  }

  core::Result<bool> took(std::size_t n, const boost::system::error_code& ec) {
    data_.resize(data_.size() - kPiece + n);
    if (n > 0) return true;
    if (ec == asio::error::eof || !ec) {
      const bool in_prefix = data_.size() - pos_ < 4;
      return core::fail(std::string(in_prefix ? kFrameHeaderEof : kFrameBodyEof), core::ErrorCode::io);
    }
    return core::fail(ec.message(), core::ErrorCode::io);
  }

  BrokerSocket& socket_;
  std::string data_;
  std::size_t pos_ = 0;
  std::size_t held_ = 0;
};

// The next frame when its bytes are here already (or come with a read that
// does not wait); nullopt when it has to be waited for. The frame's texts
// stay valid until the reader's next release().
core::Result<std::optional<ResponseFrameView>> frame_at_hand(FrameReader& reader, ResponseFrameChecker& checker,
                                                             const AccountStreamStart& start, std::uint64_t sequence) {
  for (;;) {
    auto body = reader.complete();
    if (!body) return std::unexpected(std::move(body.error()));
    if (*body) {
      auto frame = checker.check_view(**body, start.request_id, sequence);
      reader.consume_later((*body)->size());
      if (!frame) return std::unexpected(std::move(frame.error()));
      return std::optional<ResponseFrameView>(*frame);
    }
    auto ready = reader.read_ready();
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!*ready) return std::nullopt;
  }
}

// The next frame of the stream, waiting up to `wait` for its bytes; nullopt
// when the body went. The frame's texts stay valid until the next call.
asio::awaitable<std::optional<core::Result<ResponseFrameView>>> next_frame(FrameReader& reader,
                                                                       ResponseFrameChecker& checker,
                                                                       const AccountStreamStart& start,
                                                                       std::uint64_t sequence, core::Clock& clock,
                                                                       core::Clock::Duration wait,
                                                                       AccountStreamLink& link) {
  const Deadline deadline = deadline_after(clock, wait);
  for (;;) {
    auto more = co_await reader.read_more(deadline, clock, link);
    if (!more) co_return std::nullopt;
    if (!*more) co_return core::Result<ResponseFrameView>(std::unexpected(std::move(more->error())));
    auto frame = frame_at_hand(reader, checker, start, sequence);
    if (!frame) co_return core::Result<ResponseFrameView>(std::unexpected(std::move(frame.error())));
    if (*frame) co_return core::Result<ResponseFrameView>(**frame);
  }
}

// What one frame taken ahead of its events came to: data decoded onto the
// buffer up to `end`, the end of the stream, or a frame that fails it.
struct TakenFrame {
  enum class Kind { data, end, failed };
  Kind kind = Kind::data;
  std::size_t end = 0;
};

void take_frame(RelayState& st, const ResponseFrameView& frame, std::vector<TakenFrame>& taken) {
  ++st.sequence;
  TakenFrame::Kind kind = TakenFrame::Kind::data;
  if (frame.type == records::kFrameEnd) {
    kind = TakenFrame::Kind::end;
  } else if (frame.type != records::kFrameData || !take_data(st, frame)) {
    kind = TakenFrame::Kind::failed;
  }
  taken.push_back(TakenFrame{kind, st.buffer.size()});
}

// Decoded bytes taken ahead of their events at most (a frame more).
constexpr std::size_t kTakeAheadBytes = 65'536;

asio::awaitable<Ending> relay_frames(AccountStreamStart& start, const std::shared_ptr<AccountStreamLink>& shared_link,
                                     core::Clock& clock, const AccountStreamTimings& timings) {
  AccountStreamLink& link = *shared_link;
  ResponseFrameChecker checker(start.settings->transport_key.bytes());
  const auto started = clock.mono_now();
  RelayState st;
  FrameReader reader(start.connection);
  std::vector<TakenFrame> taken;
  for (;;) {
    if (link.body_gone.is_closed()) co_return Ending::quiet;
    const auto elapsed = clock.mono_now() - started;
    if (elapsed > timings.lifetime) co_return Ending::failed;
    // A frame already read is taken without a wait; only a frame still to
    // come is raced against its deadline and the body going.
    reader.release();
    auto at_hand = frame_at_hand(reader, checker, start, st.sequence);
    if (!at_hand) co_return Ending::failed;
    std::optional<ResponseFrameView> got = std::move(*at_hand);
    if (!got) {
      const auto wait = std::min(timings.frame_wait, timings.lifetime - elapsed);
      auto frame = co_await next_frame(reader, checker, start, st.sequence, clock, wait, link);
      if (!frame) co_return Ending::quiet;
      if (!*frame) co_return Ending::failed;
      got = **frame;
    }
    // The frames already read behind it are checked and decoded first, so
    // that their events are then rewritten one after the other, with the
    // rewriting's code and tables still in cache.
    taken.clear();
    take_frame(st, *got, taken);
    while (taken.back().kind == TakenFrame::Kind::data && st.buffer.size() - st.cut_at < kTakeAheadBytes) {
      reader.release();
      auto more = frame_at_hand(reader, checker, start, st.sequence);
      if (!more) {
        taken.push_back(TakenFrame{TakenFrame::Kind::failed, st.buffer.size()});
        break;
      }
      if (!*more) break;
      take_frame(st, **more, taken);
    }
    // Then each frame's events go out as if the frame had come alone, after
    // the same checks. Those are needed only once the relay has waited for
    // room: until then the frames were all here, the time since the last
    // check is the relay's own work on them, and a body that went meanwhile
    // closed the channel, which the next event finds.
    bool waited = false;
    for (std::size_t i = 0; i < taken.size(); ++i) {
      if (waited) {
        if (link.body_gone.is_closed()) co_return Ending::quiet;
        if (clock.mono_now() - started > timings.lifetime) co_return Ending::failed;
      }
      const TakenFrame& frame = taken[i];
      if (frame.kind == TakenFrame::Kind::end) co_return Ending::quiet;
      if (frame.kind == TakenFrame::Kind::failed) co_return Ending::failed;
      Emitted emitted = emit_ready_events(st, link, frame.end);
      waited = emitted == Emitted::channel_full;
      if (waited) emitted = co_await emit_after_room(st, shared_link, frame.end, clock, timings);
      if (emitted == Emitted::failed || frame.end - st.cut_at > kAccountEventMaxBytes) co_return Ending::failed;
    }
    st.buffer.erase(0, st.cut_at);
    st.cut_at = 0;
  }
}

}  // namespace

std::optional<std::size_t> account_event_length(std::string_view buffer) {
  // One pass over the line feeds, stopping at the first blank line of
  // either form: looking for each form through the whole rest would read a
  // long run of events of the other form once per event. Of the two forms,
  // the one completed at the earlier line feed also ends first.
  const std::size_t n = buffer.size();
  for (std::size_t i = buffer.find('\n'); i != std::string_view::npos; i = buffer.find('\n', i + 1)) {
    if (i + 1 < n && buffer[i + 1] == '\n') return i + 2;
    if (i >= 1 && buffer[i - 1] == '\r' && i + 2 < n && buffer[i + 1] == '\r' && buffer[i + 2] == '\n') return i + 3;
  }
  return std::nullopt;
}

std::string rewrite_account_event(std::string_view event) {
  if (!core::is_valid_utf8(event)) return std::string(kInvalidAccountEvent);
  const std::string_view ending = event.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";

  std::vector<std::string> lines;
  std::string data;
  bool has_data = false;
  std::size_t pos = 0;
  while (pos < event.size()) {
    const std::string_view line = next_event_line(event, pos);
    if (line.empty()) continue;
    if (line.starts_with("data:")) {
      if (has_data) data.push_back('\n');
      data.append(without_one_space(line.substr(5)));
      has_data = true;
    } else if (auto kept = field_line(line)) {
      lines.push_back(std::move(*kept));
    }
  }
  if (has_data) lines.push_back(data_line(data));

  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out.append(ending);
    out.append(lines[i]);
  }
  out.append(ending);
  out.append(ending);
  return out;
}

http::StreamBody account_stream_body(std::shared_ptr<AccountStreamLink> link) {
  auto presence = std::make_shared<BodyPresence>(std::move(link));
  http::StreamBody body;
  body.next = [presence] { return next_event(presence->link); };
  return body;
}

std::expected<http::Reply, std::string> start_account_stream(AccountStreamStart start, core::Clock& clock,
                                                             AccountStreamTimings timings) {
  auto link = std::make_shared<AccountStreamLink>();
  http::StreamBody body = account_stream_body(link);
  const std::uint16_t status = start.status;
  std::string content_type = start.content_type;
  auto executor = start.connection.get_executor();
  asio::co_spawn(executor, relay_account_stream(std::move(start), link, clock, timings), asio::detached);
  // Returning drops the body, which the relay sees as a client gone.
  if (!is_header_value(content_type)) return std::unexpected(std::string("content type"));

  http::Reply reply(status);
  reply.headers.set("content-type", std::move(content_type));
  reply.headers.set("cache-control", "no-store");
  reply.body = std::move(body);
  return reply;
}

asio::awaitable<void> relay_account_stream(AccountStreamStart start, std::shared_ptr<AccountStreamLink> link,
                                           core::Clock& clock, AccountStreamTimings timings) {
  // Should the task be dropped unfinished (its context shutting down), the
  // body still ends and the permit and connection still go with the frame.
  struct CloseLink {
    AccountStreamLink& link;
    ~CloseLink() { link.events.close(); }
  } close_link{*link};

  const Ending ending = co_await relay_frames(start, link, clock, timings);
  if (ending == Ending::failed && !link->body_gone.is_closed()) {
    co_await hand_off(*link, std::string(kAccountStreamFailedEvent), clock, timings.hand_off);
  }
  start.permit.release();
  link->events.close();
  boost::system::error_code ignored;
  start.connection.shutdown(BrokerSocket::shutdown_both, ignored);
  start.connection.close(ignored);
}

}  // namespace ombrel::brokers
