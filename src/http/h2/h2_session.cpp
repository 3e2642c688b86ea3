// One connection speaking HTTP/2: nghttp2 does the framing, HPACK and flow
// control; this file moves its bytes over the socket and runs each stream's
// request through the same application as HTTP/1.1.
//
// Everything here runs on the connection's executor (one thread), so the
// nghttp2 session, the streams and the counters need no locking. A reader
// coroutine feeds received bytes to nghttp2; the run coroutine itself is the
// writer, sending whatever nghttp2 has to send and sleeping on a timer that
// doubles as its wake-up signal otherwise.

#include "http/h2/h2_session.hpp"

#include "core/diag.hpp"
#include "core/async/waiter.hpp"
#include "http/head/http_date.hpp"
#include "http/server/server_internal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace ombrel::http::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using MonoTime = core::Clock::MonoTime;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr auto kNever = MonoTime::max();
constexpr std::size_t kReadSize = 16 * 1024;
// Frames gathered into one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;
// After the last frame the socket's sending side is shut and the client gets
// this long to close its side, so that bytes it sent meanwhile do not turn
// the close into a reset that could destroy the final frames in flight.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;
// A reply sent before its request body ended (413) leaves the client
// uploading. Ending the stream with RST_STREAM(NO_ERROR) would be proper, but
// some clients (curl 7.88) then throw the reply away; so the rest is taken in
// and dropped, up to this much, as HTTP/1.1 does before it closes.
constexpr std::uint64_t kUnreadBodyLimit = 64 * 1024 * 1024;

// Headers that describe an HTTP/1.1 connection or its framing; HTTP/2 forbids
// the first kind and frames bodies itself.
bool is_connection_header(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection") ||
         iequals(name, "keep-alive") || iequals(name, "proxy-connection") || iequals(name, "upgrade");
}

std::string_view as_view(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace

struct Http2Stream : std::enable_shared_from_this<Http2Stream> {
  Http2Stream(std::int32_t stream_id, const asio::any_io_executor& ex, BodyBudget& budget)
      : id(stream_id), body_charge(budget), space(ex, kNever), keep_alive_timer(ex, kNever) {}

  const std::int32_t id;
  Request request;

  // --- request, while its header block and body arrive ---
  std::string method;
  std::string path;
  std::string authority;
  std::vector<std::string> cookies;
  std::size_t header_bytes = 0;
  bool header_overflow = false;
  bool request_complete = false;  // the client has ended its side of the stream
  bool dispatched = false;        // handed to the application (or answered directly)
  bool reply_sent = false;        // the reply's last frame is out
  bool reset_sent = false;
  bool closed = false;            // nghttp2 is done with the stream, or the session is gone
  std::uint64_t unread = 0;       // body bytes dropped after dispatch
  // The request body while it arrives: when it began, when its last bytes
  // came (PINGs and other streams renew neither), how much came, and its
  // share of the server's body budget.
  MonoTime body_started{};
  MonoTime last_body_at{};
  std::uint64_t received = 0;
  BodyCharge body_charge;
  std::size_t counted = 0;   // body bytes counted in the connection's total
  bool over_budget = false;  // answered 503 without the application

  // --- reply body ---
  enum class Body { none, buffered, streamed };
  Body body = Body::none;
  std::string text;       // a text body, owned here while it is sent
  SharedBody shared;      // keeps a shared body alive
  std::string_view rest;  // what is left of a buffered body
  // A streamed body: pieces produced by the pump and not yet framed.
  std::deque<std::string> queue;
  std::size_t front_offset = 0;
  bool source_ended = false;
  bool deferred = false;  // nghttp2 waits for resume_data
  std::optional<std::uint64_t> length;
  std::uint64_t sent = 0;
  std::size_t queued_bytes = 0;
  std::optional<std::chrono::milliseconds> keep_alive;
  std::string keep_alive_text;
  // When reply data last went out (or the reply began): a client whose
  // window stays shut past the write timeout gets the stream reset.
  MonoTime last_send{};
  asio::steady_timer space;  // wakes the pump when the queue has room
  asio::steady_timer keep_alive_timer;
  asio::cancellation_signal cancel;  // ends the pump's pending wait
  // The request's handler, while the application answers it.
  asio::cancellation_signal handler_cancel;
  bool in_application = false;
  bool handler_cancelled = false;

  void cancel_handler() {
    if (!in_application || handler_cancelled) return;
    handler_cancelled = true;
    core::JobsFinishOnCancel jobs_finish;
    handler_cancel.emit(asio::cancellation_type::terminal);
  }

  // Nobody takes the reply any more (the client reset the stream, or the
  // connection is gone): what is queued goes, and so does the work on it.
  void abandon() {
    closed = true;
    std::deque<std::string>().swap(queue);
    queued_bytes = 0;
    cancel.emit(asio::cancellation_type::terminal);
    space.cancel();
    keep_alive_timer.cancel();
    cancel_handler();
  }
};

class Http2Session : public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(std::shared_ptr<Server::State> server, tcp::socket socket, std::string remote_ip,
               std::uint16_t remote_port)
      : server_(std::move(server)),
        options_(server_->options),
        socket_(std::move(socket)),
        remote_ip_(std::move(remote_ip)),
        remote_port_(remote_port),
        wake_(socket_.get_executor(), kNever),
        read_gate_(socket_.get_executor(), kNever),
        timer_(socket_.get_executor(), kNever) {
    // Requests reset by the client have their handlers cancelled, which
    // still takes each a moment to end; this bound keeps a client that opens
    // and resets streams in a loop from piling up work, by no longer reading
    // from it meanwhile.
    task_limit_ = std::max<std::size_t>(2, 2 * std::size_t{options_.http2.max_concurrent_streams});
  }

  ~Http2Session() {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  asio::awaitable<void> run(std::string received, bool stop_requested);
  void request_stop();
  void cancel_requests();

 private:
  bool start_session();
  bool feed(const char* data, std::size_t size);
  void dispatch_ready();
  void mark_ready(Http2Stream& stream);
  void request_ended(Http2Stream& stream);
  void stop_unread_body(Http2Stream& stream);
  void finish_request_head(Http2Stream& stream, bool body_follows);
  static asio::awaitable<void> serve_stream(std::shared_ptr<Http2Session> self, std::shared_ptr<Http2Stream> stream);
  void respond(const std::shared_ptr<Http2Stream>& stream, Reply reply);
  void data_ready(Http2Stream& stream);
  static asio::awaitable<void> pump(std::shared_ptr<Http2Session> self, std::shared_ptr<Http2Stream> stream,
                                    StreamBody body);
  static asio::awaitable<void> keep_alive_loop(std::shared_ptr<Http2Session> self,
                                               std::shared_ptr<Http2Stream> stream);
  static asio::awaitable<void> reader(std::shared_ptr<Http2Session> self);
  static asio::awaitable<void> watchdog(std::shared_ptr<Http2Session> self);
  asio::awaitable<bool> write_loop();
  asio::awaitable<void> wait_wake();
  void kick() { wake_.cancel(); }
  void send_goaway();
  MonoTime next_deadline() const;
  static bool is_receiving_body(const Http2Stream& stream);
  static bool has_reply_pending(const Http2Stream& stream);
  MonoTime body_deadline(const Http2Stream& stream) const;
  void rearm_watchdog() {
    if (next_deadline() < watchdog_at_) timer_.cancel();
  }
  // Time as the server's clock reads it.
  MonoTime now() const { return server_->clock.mono_now(); }
  // Sets `timer` to wake in real time once the clock reaches `at`.
  void arm(asio::steady_timer& timer, MonoTime at) const {
    if (at == kNever) {
      timer.expires_at(asio::steady_timer::time_point::max());
    } else {
      timer.expires_after(std::max(at - now(), core::Clock::Duration::zero()));
    }
  }
  void check_deadlines();
  void close_socket() {
    socket_closed_ = true;
    boost::system::error_code ignored;
    socket_.close(ignored);
  }
  void task_done();

  // nghttp2 callbacks; `user_data` is the session.
  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t flags, void* user_data);
  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t flags, std::int32_t stream_id,
                                const std::uint8_t* data, std::size_t len, void* user_data);
  static int on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data);
  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data);
  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data);

  Http2Stream* stream_of(std::int32_t id) const {
    return static_cast<Http2Stream*>(nghttp2_session_get_stream_user_data(session_, id));
  }

  std::shared_ptr<Server::State> server_;
  const ServerOptions& options_;
  tcp::socket socket_;
  std::string remote_ip_;
  std::uint16_t remote_port_;
  nghttp2_session* session_ = nullptr;

  std::unordered_map<std::int32_t, std::shared_ptr<Http2Stream>> streams_;
  std::vector<std::shared_ptr<Http2Stream>> ready_;  // complete requests, dispatched after each read
  std::size_t receiving_ = 0;  // open streams whose request is still arriving
  std::size_t sending_ = 0;    // open streams whose reply body is being sent
  std::size_t tasks_ = 0;      // requests inside the application
  std::size_t connection_body_bytes_ = 0;  // request bodies held by open streams
  std::size_t task_limit_ = 0;

  asio::steady_timer wake_;       // the writer (and the final wait) sleeps on it
  asio::steady_timer read_gate_;  // the reader sleeps on it while tasks_ is at its limit
  asio::steady_timer timer_;      // the watchdog's
  MonoTime watchdog_at_{};        // when on the clock the watchdog wakes

  bool stop_requested_ = false;  // server shut-down: endless streams end
  bool goaway_sent_ = false;
  bool failed_ = false;       // protocol or socket failure: no graceful end
  bool reader_done_ = false;  // the peer closed or the socket failed
  bool io_done_ = false;      // no more frames either way; lingering or closed
  bool socket_closed_ = false;
  bool finished_ = false;
  bool writing_ = false;
  MonoTime write_started_{};
  MonoTime idle_since_ = now();
  MonoTime linger_until_ = kNever;
};

// --- nghttp2 callbacks ------------------------------------------------------

int Http2Session::on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<Http2Session*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto stream = std::make_shared<Http2Stream>(frame->hd.stream_id, self->socket_.get_executor(),
                                              self->server_->body_budget);
  stream->request.version = 20;
  stream->request.remote_ip = self->remote_ip_;
  stream->request.remote_port = self->remote_port_;
  nghttp2_session_set_stream_user_data(session, frame->hd.stream_id, stream.get());
  self->streams_.emplace(frame->hd.stream_id, std::move(stream));
  ++self->receiving_;
  self->rearm_watchdog();
  return 0;
}

int Http2Session::on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_data,
                            std::size_t namelen, const std::uint8_t* value_data, std::size_t valuelen, std::uint8_t,
                            void* user_data) {
  auto* self = static_cast<Http2Session*>(user_data);
  // Trailers (a header block after the body) are ignored.
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  Http2Stream* stream = self->stream_of(frame->hd.stream_id);
  if (stream == nullptr || stream->header_overflow) return 0;
  stream->header_bytes += namelen + valuelen + 32;
  if (stream->header_bytes > self->options_.http2.max_header_list_size) {
    stream->header_overflow = true;
    return 0;
  }
  std::string_view name = as_view(name_data, namelen);
  std::string_view value = as_view(value_data, valuelen);
  if (!name.empty() && name.front() == ':') {
    if (name == ":method") {
      stream->method.assign(value);
    } else if (name == ":path") {
      stream->path.assign(value);
    } else if (name == ":authority") {
      stream->authority.assign(value);
    }
    return 0;
  }
  // A client may split the cookie header into one field per cookie; the
  // application sees the one line an HTTP/1.1 client would have sent.
  if (name == "cookie") {
    stream->cookies.emplace_back(value);
    return 0;
  }
  stream->request.headers.add(std::string(name), std::string(value));
  return 0;
}

int Http2Session::on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<Http2Session*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Http2Stream* stream = self->stream_of(frame->hd.stream_id);
  if (stream == nullptr) return 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    self->finish_request_head(*stream, (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0);
  }
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
    self->request_ended(*stream);
    self->mark_ready(*stream);
  }
  return 0;
}

int Http2Session::on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id,
                                     const std::uint8_t* data, std::size_t len, void* user_data) {
  auto* self = static_cast<Http2Session*>(user_data);
  Http2Stream* stream = self->stream_of(stream_id);
  if (stream == nullptr) return 0;
  if (stream->dispatched) {
    // A body over the limit: the rest is dropped (nghttp2 still credits the
    // flow-control windows).
    stream->unread += len;
    self->stop_unread_body(*stream);
    return 0;
  }
  Request& request = stream->request;
  // Only moves the stream's deadline later: the watchdog need not wake.
  stream->received += len;
  stream->last_body_at = self->now();
  if (request.body.size() + len > request.body_limit()) {
    self->connection_body_bytes_ -= std::exchange(stream->counted, 0);
    request.mark_body_limit_exceeded();
    stream->body_charge.release();
    self->mark_ready(*stream);
    return 0;
  }
  // Half-sent bodies on many streams must not add up without bound; one
  // stream alone may still reach its route's limit.
  const bool others_hold_bodies = self->connection_body_bytes_ > stream->counted;
  const bool over_connection_budget =
      others_hold_bodies && self->connection_body_bytes_ + len > self->options_.http2.connection_body_budget;
  if (over_connection_budget || !stream->body_charge.grow(request.body.size() + len)) {
    self->connection_body_bytes_ -= std::exchange(stream->counted, 0);
    request.body.clear();
    request.body.shrink_to_fit();
    stream->body_charge.release();
    stream->over_budget = true;
    self->mark_ready(*stream);
    return 0;
  }
  request.body.append(reinterpret_cast<const char*>(data), len);
  self->connection_body_bytes_ += len;
  stream->counted += len;
  return 0;
}

int Http2Session::on_frame_send(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto* self = static_cast<Http2Session*>(user_data);
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) return 0;
  Http2Stream* stream = self->stream_of(frame->hd.stream_id);
  if (stream != nullptr) {
    stream->reply_sent = true;
    self->stop_unread_body(*stream);
  }
  return 0;
}

int Http2Session::on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
  auto* self = static_cast<Http2Session*>(user_data);
  auto it = self->streams_.find(stream_id);
  if (it == self->streams_.end()) return 0;
  auto stream = std::move(it->second);
  self->streams_.erase(it);
  if (!stream->request_complete) --self->receiving_;
  if (stream->body != Http2Stream::Body::none) --self->sending_;
  self->connection_body_bytes_ -= std::exchange(stream->counted, 0);
  stream->abandon();
  if (self->streams_.empty()) {
    self->idle_since_ = self->now();
    self->rearm_watchdog();
  }
  return 0;
}

ssize_t Http2Session::read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length,
                                std::uint32_t* data_flags, nghttp2_data_source* source, void* user_data) {
  auto* self = static_cast<Http2Session*>(user_data);
  auto& stream = *static_cast<Http2Stream*>(source->ptr);
  if (stream.body == Http2Stream::Body::buffered) {
    std::size_t n = std::min(length, stream.rest.size());
    std::memcpy(buf, stream.rest.data(), n);
    stream.rest.remove_prefix(n);
    stream.last_send = self->now();
    if (stream.rest.empty()) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  // Streamed. A declared length is a promise: never more, and a source that
  // ends short resets the stream instead of ending it as if complete.
  if (stream.length) length = static_cast<std::size_t>(std::min<std::uint64_t>(length, *stream.length - stream.sent));
  std::size_t n = 0;
  while (n < length && !stream.queue.empty()) {
    const std::string& front = stream.queue.front();
    std::size_t take = std::min(length - n, front.size() - stream.front_offset);
    std::memcpy(buf + n, front.data() + stream.front_offset, take);
    n += take;
    stream.front_offset += take;
    stream.queued_bytes -= take;
    if (stream.front_offset == front.size()) {
      stream.queue.pop_front();
      stream.front_offset = 0;
    }
  }
  if (n > 0) {
    stream.sent += n;
    stream.last_send = self->now();
    stream.space.cancel();
  }
  const bool complete = stream.length && stream.sent == *stream.length;
  // Endless streams (SSE) end at shut-down once what they produced is out.
  const bool source_done = stream.source_ended || (self->stop_requested_ && !stream.length);
  if (complete || (!stream.length && stream.queue.empty() && source_done)) {
    *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (n > 0) return static_cast<ssize_t>(n);
  if (stream.source_ended) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // cut short
  stream.deferred = true;
  return NGHTTP2_ERR_DEFERRED;
}

// --- requests ---------------------------------------------------------------

void Http2Session::finish_request_head(Http2Stream& stream, bool body_follows) {
  Request& request = stream.request;
  request.method = std::move(stream.method);
  request.set_target(std::move(stream.path));
  // Layers read the host the HTTP/1.1 way.
  if (!stream.authority.empty() && !request.headers.contains("host")) {
    request.headers.add("host", std::move(stream.authority));
  }
  if (!stream.cookies.empty()) {
    std::string joined;
    for (const auto& c : stream.cookies) {
      if (!joined.empty()) joined += "; ";
      joined += c;
    }
    request.headers.add("cookie", std::move(joined));
    stream.cookies.clear();
  }
  if (stream.header_overflow || request.target().empty()) {
    // Answered without the application (431, or 400 for a request without a
    // path such as CONNECT).
    mark_ready(stream);
    return;
  }
  server_->app.prepare(request);
  if (auto declared = request.headers.get("content-length")) {
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(declared->data(), declared->data() + declared->size(), size);
    if (ec == std::errc() && end == declared->data() + declared->size()) {
      if (size > request.body_limit()) {
        request.mark_body_limit_exceeded();
        mark_ready(stream);
        return;
      }
    }
  }
  if (body_follows) {
    stream.body_started = now();
    stream.last_body_at = stream.body_started;
    rearm_watchdog();
  }
  // A client that waits for the go-ahead before sending its body gets it
  // here, as on HTTP/1.1.
  auto expect = request.headers.get("expect");
  if (body_follows && expect && iequals(*expect, "100-continue")) {
    std::array<nghttp2_nv, 1> go_ahead{{{reinterpret_cast<std::uint8_t*>(const_cast<char*>(":status")),
                                         reinterpret_cast<std::uint8_t*>(const_cast<char*>("100")), 7, 3,
                                         NGHTTP2_NV_FLAG_NONE}}};
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream.id, nullptr, go_ahead.data(), go_ahead.size(),
                           nullptr);
  }
}

void Http2Session::mark_ready(Http2Stream& stream) {
  if (stream.dispatched) return;
  stream.dispatched = true;
  ready_.push_back(stream.shared_from_this());
}

void Http2Session::request_ended(Http2Stream& stream) {
  if (stream.request_complete) return;
  stream.request_complete = true;
  --receiving_;
}

// Once the reply is out, a client still uploading far beyond the limit is
// told to stop, without calling the exchange a failure.
void Http2Session::stop_unread_body(Http2Stream& stream) {
  if (!stream.reply_sent || stream.request_complete || stream.reset_sent || stream.unread <= kUnreadBodyLimit) return;
  stream.reset_sent = true;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream.id, NGHTTP2_NO_ERROR);
}

// Outside nghttp2's callbacks: a handler that completes at once submits its
// reply right away.
void Http2Session::dispatch_ready() {
  std::vector<std::shared_ptr<Http2Stream>> ready;
  ready.swap(ready_);
  for (auto& stream : ready) {
    if (stream->closed) continue;  // reset by the client meanwhile
    if (stream->header_overflow) {
      respond(stream, text_reply(431, "Request Header Fields Too Large"));
      continue;
    }
    if (stream->over_budget) {
      respond(stream, text_reply(503, "Too many request bodies in progress; try again shortly"));
      continue;
    }
    if (stream->request.target().empty()) {
      respond(stream, text_reply(400, "Bad Request"));
      continue;
    }
    ++tasks_;
    stream->in_application = true;
    auto slot = stream->handler_cancel.slot();
    // The completion handler keeps the signal alive until the coroutine has
    // let go of its slot, which it does after its last step.
    asio::co_spawn(socket_.get_executor(), serve_stream(shared_from_this(), stream),
                   asio::bind_cancellation_slot(slot, [keep = std::move(stream)](std::exception_ptr) {}));
  }
}


asio::awaitable<void> Http2Session::serve_stream(std::shared_ptr<Http2Session> self,
                                                 std::shared_ptr<Http2Stream> stream) {
  struct Done {
    Http2Session& session;
    ~Done() { session.task_done(); }
  } done{*self};
  Reply reply = co_await invoke_application(*self->server_, stream->request);
  stream->in_application = false;
  try {
    self->respond(stream, std::move(reply));
  } catch (const std::exception& e) {
    core::DiagLine("http").text("reply failed").kv("error", e.what()).emit();
    if (self->session_ != nullptr && !stream->closed) {
      nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, stream->id, NGHTTP2_INTERNAL_ERROR);
    }
  }
  self->kick();
}

void Http2Session::task_done() {
  --tasks_;
  read_gate_.cancel();
  if (tasks_ == 0) {
    kick();
    rearm_watchdog();
  }
}

void Http2Session::respond(const std::shared_ptr<Http2Stream>& stream_ptr, Reply reply) {
  Http2Stream& stream = *stream_ptr;
  if (session_ == nullptr || io_done_ || stream.closed) return;
  // There is no upgrade on HTTP/2: such routes refuse as they do for a plain
  // HTTP/1.1 request.
  if (reply.upgrade_body() != nullptr) reply = text_reply(400, "Expected a WebSocket upgrade request");
  // An informational status would leave the stream without a final reply.
  if (reply.status < 200) reply = text_reply(500, "Internal Server Error");

  const bool head_only = stream.request.method == "HEAD";
  const bool bodiless = reply.status == 204 || reply.status == 304;
  StreamBody* streamed = reply.stream_body();
  if (streamed != nullptr && !streamed->next) streamed = nullptr;

  std::optional<std::uint64_t> content_length;
  bool has_body = false;
  if (streamed != nullptr) {
    if (!bodiless) content_length = streamed->length;
    has_body = !head_only && !bodiless && streamed->length.value_or(1) != 0;
  } else {
    std::string_view body = reply.buffered_body();
    if (!bodiless) content_length = body.size();
    has_body = !head_only && !bodiless && !body.empty();
  }

  // Names go out in lower case (HTTP/2 requires it), values without line
  // breaks or NULs. One buffer holds every name and value; it never grows
  // once filled, so the entries can point into it.
  std::string status_text = std::to_string(reply.status);
  std::string length_text = content_length ? std::to_string(*content_length) : std::string();
  const auto& entries = reply.headers.entries();
  std::size_t total = 0;
  for (const auto& [name, value] : entries) total += name.size() + value.size();
  std::string bytes;
  bytes.reserve(total);
  struct Span {
    std::size_t name_at, name_len, value_at, value_len;
  };
  std::vector<Span> spans;
  spans.reserve(entries.size());
  bool has_date = false;
  for (const auto& [name, value] : entries) {
    if (name.empty() || is_connection_header(name)) continue;
    if (!has_date && iequals(name, "date")) has_date = true;
    Span span{bytes.size(), name.size(), 0, value.size()};
    for (char c : name) bytes.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    span.value_at = bytes.size();
    for (char c : value) bytes.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
    spans.push_back(span);
  }
  auto nv = [](std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  std::vector<nghttp2_nv> nva;
  nva.reserve(spans.size() + 3);
  nva.push_back(nv(":status", status_text));
  for (const auto& s : spans) {
    nva.push_back(nv(std::string_view(bytes).substr(s.name_at, s.name_len),
                     std::string_view(bytes).substr(s.value_at, s.value_len)));
  }
  if (!has_date) nva.push_back(nv("date", cached_http_date()));
  if (content_length) nva.push_back(nv("content-length", length_text));

  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = &Http2Session::read_body;
  if (has_body && streamed == nullptr) {
    stream.body = Http2Stream::Body::buffered;
    stream.last_send = now();
    if (auto* text = reply.text_body()) {
      stream.text = std::move(*text);
      stream.rest = stream.text;
    } else {
      stream.shared = std::get<SharedBody>(reply.body);
      stream.rest = stream.shared.view();
    }
  } else if (has_body) {
    stream.body = Http2Stream::Body::streamed;
    stream.length = streamed->length;
    if (!stream.length) stream.keep_alive = streamed->keep_alive;
    stream.keep_alive_text = std::move(streamed->keep_alive_text);
    stream.last_send = now();
  }
  int rv = nghttp2_submit_response(session_, stream.id, nva.data(), nva.size(), has_body ? &provider : nullptr);
  if (rv != 0) {
    stream.body = Http2Stream::Body::none;
    return;
  }
  if (stream.body != Http2Stream::Body::none) {
    ++sending_;
    rearm_watchdog();
  }
  if (stream.body == Http2Stream::Body::streamed) {
    auto ex = socket_.get_executor();
    // The completion handler keeps the signal alive until the coroutine has
    // let go of its slot.
    asio::co_spawn(ex, pump(shared_from_this(), stream_ptr, std::move(*streamed)),
                   asio::bind_cancellation_slot(stream.cancel.slot(), [keep = stream_ptr](std::exception_ptr) {}));
    if (stream.keep_alive) asio::co_spawn(ex, keep_alive_loop(shared_from_this(), stream_ptr), asio::detached);
  }
}

// --- streamed bodies --------------------------------------------------------

void Http2Session::data_ready(Http2Stream& stream) {
  if (session_ == nullptr || io_done_ || stream.closed || !stream.deferred) return;
  stream.deferred = false;
  nghttp2_session_resume_data(session_, stream.id);
  kick();
}

asio::awaitable<void> Http2Session::pump(std::shared_ptr<Http2Session> self, std::shared_ptr<Http2Stream> stream,
                                         StreamBody body) {
  co_await pump_stream_body(body, stream->queue, stream->space, stream->closed,
                            [&self, &stream] { self->data_ready(*stream); }, &stream->queued_bytes);
  stream->source_ended = true;
  self->data_ready(*stream);
}

asio::awaitable<void> Http2Session::keep_alive_loop(std::shared_ptr<Http2Session> self,
                                                    std::shared_ptr<Http2Stream> stream) {
  const auto every = *stream->keep_alive;
  while (!stream->closed && !stream->source_ended) {
    self->arm(stream->keep_alive_timer, stream->last_send + every);
    co_await stream->keep_alive_timer.async_wait(kUse);
    if (stream->closed || stream->source_ended) break;
    // A comment still waiting for the client's window is enough.
    if (self->now() >= stream->last_send + every && stream->queue.empty()) {
      stream->queued_bytes += stream->keep_alive_text.size();
      stream->queue.push_back(stream->keep_alive_text);
      stream->last_send = self->now();
      self->data_ready(*stream);
    }
  }
}

// --- connection -------------------------------------------------------------

bool Http2Session::start_session() {
  nghttp2_session_callbacks* callbacks = nullptr;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Http2Session::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Http2Session::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Http2Session::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Http2Session::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Http2Session::on_frame_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Http2Session::on_stream_close);
  nghttp2_option* option = nullptr;
  if (nghttp2_option_new(&option) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  int rv = nghttp2_session_server_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) {
    session_ = nullptr;
    return false;
  }
  const auto& limits = options_.http2;
  auto clamp = [](std::uint32_t v) { return std::min<std::uint32_t>(v, INT32_MAX); };
  std::array<nghttp2_settings_entry, 3> settings{{
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits.max_concurrent_streams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, clamp(limits.stream_window_size)},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, limits.max_header_list_size},
  }};
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) != 0) return false;
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                        static_cast<std::int32_t>(clamp(limits.connection_window_size)));
  return true;
}

bool Http2Session::feed(const char* data, std::size_t size) {
  ssize_t rv = nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(data), size);
  if (rv < 0) {
    // Protocol errors nghttp2 answers itself (GOAWAY) come back as success;
    // what arrives here leaves nothing to say to the client.
    failed_ = true;
    kick();
    return false;
  }
  dispatch_ready();
  kick();
  return true;
}

asio::awaitable<void> Http2Session::reader(std::shared_ptr<Http2Session> self) {
  std::array<char, kReadSize> buffer;
  std::size_t lingered = 0;
  while (true) {
    while (!self->io_done_ && self->tasks_ >= self->task_limit_) {
      self->read_gate_.expires_at(kNever);
      co_await self->read_gate_.async_wait(kUse);
    }
    auto [ec, n] = co_await self->socket_.async_read_some(asio::buffer(buffer), kUse);
    if (ec) break;
    if (self->io_done_) {
      // Lingering: what the client still sends is dropped.
      lingered += n;
      if (lingered > kLingerBytes) break;
      continue;
    }
    if (!self->feed(buffer.data(), n)) break;
  }
  self->reader_done_ = true;
  self->kick();
}

asio::awaitable<void> Http2Session::wait_wake() {
  wake_.expires_at(kNever);
  co_await wake_.async_wait(kUse);
}

// Returns true when the session ended in order (both sides done), false on a
// failure or when the client went away.
asio::awaitable<bool> Http2Session::write_loop() {
  std::string out;
  while (true) {
    out.clear();
    if (failed_) co_return false;
    while (out.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        failed_ = true;
        co_return false;
      }
      if (n == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (!out.empty()) {
      writing_ = true;
      write_started_ = now();
      rearm_watchdog();
      auto [ec, written] = co_await asio::async_write(socket_, asio::buffer(out), kUse);
      writing_ = false;
      if (ec) co_return false;
      continue;
    }
    if (reader_done_) co_return false;
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0) co_return true;
    co_await wait_wake();
  }
}

void Http2Session::send_goaway() {
  if (goaway_sent_ || session_ == nullptr || io_done_) return;
  goaway_sent_ = true;
  // Streams the client opened up to now are answered; later ones it may
  // retry on a new connection.
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  kick();
}

void Http2Session::request_stop() {
  if (stop_requested_) return;
  stop_requested_ = true;
  send_goaway();
  if (session_ == nullptr || io_done_) return;
  // Endless streams waiting for their next piece end now.
  for (auto& [id, stream] : streams_) {
    if (stream->body == Http2Stream::Body::streamed && !stream->length) data_ready(*stream);
  }
}

MonoTime Http2Session::next_deadline() const {
  if (finished_ || socket_closed_) return kNever;
  if (io_done_) return linger_until_;
  auto t = kNever;
  if (writing_) t = std::min(t, write_started_ + options_.write_timeout);
  if (!goaway_sent_ && streams_.empty() && tasks_ == 0) t = std::min(t, idle_since_ + options_.idle_timeout);
  if (receiving_ > 0) {
    for (const auto& [id, stream] : streams_) {
      if (is_receiving_body(*stream)) t = std::min(t, body_deadline(*stream));
    }
  }
  if (sending_ > 0) {
    for (const auto& [id, stream] : streams_) {
      if (has_reply_pending(*stream)) t = std::min(t, stream->last_send + options_.write_timeout);
    }
  }
  return t;
}

bool Http2Session::is_receiving_body(const Http2Stream& stream) {
  return !stream.request_complete && !stream.dispatched && !stream.reset_sent && !stream.closed &&
         stream.body_started != MonoTime{};
}

bool Http2Session::has_reply_pending(const Http2Stream& stream) {
  return !stream.closed && !stream.reset_sent && (!stream.rest.empty() || !stream.queue.empty());
}

// As on HTTP/1.1: no progress for the body timeout, or less than the minimum
// rate on average since the body began.
MonoTime Http2Session::body_deadline(const Http2Stream& stream) const {
  const auto by_rate =
      stream.body_started + options_.body_grace +
      std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(
          static_cast<double>(stream.received) / static_cast<double>(std::max<std::size_t>(options_.body_min_rate, 1))));
  return std::min(stream.last_body_at + options_.body_timeout, by_rate);
}

void Http2Session::check_deadlines() {
  const MonoTime now = this->now();
  if (socket_closed_) return;
  if (io_done_) {
    if (now >= linger_until_) close_socket();
    return;
  }
  if (writing_ && now >= write_started_ + options_.write_timeout) {
    close_socket();
    return;
  }
  bool reset = false;
  for (auto& [id, stream] : streams_) {
    // Requests that stopped arriving (or crawl) are cancelled, and so are
    // replies the client's window has kept shut; the connection and its
    // other streams carry on.
    if ((is_receiving_body(*stream) && now >= body_deadline(*stream)) ||
        (has_reply_pending(*stream) && now >= stream->last_send + options_.write_timeout)) {
      stream->reset_sent = true;
      nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
      reset = true;
    }
  }
  if (reset) kick();
  if (!goaway_sent_ && streams_.empty() && tasks_ == 0 && now >= idle_since_ + options_.idle_timeout) {
    send_goaway();
  }
}

asio::awaitable<void> Http2Session::watchdog(std::shared_ptr<Http2Session> self) {
  while (!self->finished_) {
    self->watchdog_at_ = self->next_deadline();
    self->arm(self->timer_, self->watchdog_at_);
    co_await self->timer_.async_wait(kUse);
    if (self->finished_) break;
    self->check_deadlines();
  }
}

asio::awaitable<void> Http2Session::run(std::string received, bool stop_requested) {
  auto self = shared_from_this();
  auto ex = socket_.get_executor();
  {
    boost::system::error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
  }
  bool ok = start_session();
  if (ok) {
    if (stop_requested) request_stop();
    ok = feed(received.data(), received.size());
  }
  bool orderly = false;
  if (ok) {
    asio::co_spawn(ex, reader(self), asio::detached);
    asio::co_spawn(ex, watchdog(self), asio::detached);
    orderly = co_await write_loop();
  }

  io_done_ = true;
  read_gate_.cancel();
  if (orderly && !reader_done_) {
    boost::system::error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (!ec) {
      linger_until_ = now() + kLingerTime;
      rearm_watchdog();
      while (!reader_done_) co_await wait_wake();
    }
  }
  close_socket();
  if (ok) {
    while (!reader_done_) co_await wait_wake();
  }
  finished_ = true;
  timer_.cancel();

  // Whatever is still open will not be sent; requests inside the application
  // are awaited as on HTTP/1.1, their replies dropped.
  for (auto& [id, stream] : streams_) stream->abandon();
  streams_.clear();
  ready_.clear();
  while (tasks_ > 0) co_await wait_wake();
  nghttp2_session_del(session_);
  session_ = nullptr;
}

void http2_request_stop(const std::shared_ptr<Http2Session>& session) { session->request_stop(); }

void http2_cancel_requests(const std::shared_ptr<Http2Session>& session) { session->cancel_requests(); }

void Http2Session::cancel_requests() {
  for (auto& [id, stream] : streams_) stream->cancel_handler();
}

asio::awaitable<void> run_http2(std::shared_ptr<Server::State> server, tcp::socket socket, std::string received,
                                std::string remote_ip, std::uint16_t remote_port, Http2Hook& hook) {
  auto session =
      std::make_shared<Http2Session>(std::move(server), std::move(socket), std::move(remote_ip), remote_port);
  hook.session = session;
  co_await session->run(std::move(received), hook.stop_requested);
  hook.session.reset();
}

}  // namespace ombrel::http::detail
