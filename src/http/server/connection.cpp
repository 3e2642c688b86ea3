// One HTTP/1.1 connection: read a request, run it through the application,
// write the reply, repeat while keep-alive allows. A connection that opens
// with the HTTP/2 preface is handed to an HTTP/2 session instead.

#include "core/diag.hpp"
#include "core/runtime/per_thread.hpp"
#include "core/async/waiter.hpp"
#include "http/h2/h2_session.hpp"
#include "http/head/http_date.hpp"
#include "http/websocket/raw_upgrade.hpp"
#include "http/server/server_internal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <vector>

#include <sys/socket.h>
#include <sys/uio.h>

namespace ombrel::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using MonoTime = core::Clock::MonoTime;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr auto kNever = MonoTime::max();
// How long a closing connection waits for the client to finish sending
// (after an unread body, say) before the socket is torn down; closing
// earlier would reset the connection and could destroy the reply in flight.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;
// How long a connection waits for its next request inside its coroutine
// before the wait moves to a plain read (see wait_warm).
constexpr auto kWarmWait = std::chrono::milliseconds(100);
// The most one read takes from a socket.
constexpr std::size_t kLargestRead = 64 * 1024;
// A request's buffer starts this large: enough for most heads (a larger one
// grows it).
constexpr std::size_t kFirstRead = 1024;

// Read buffers start as kFirstRead bytes, given back whenever a connection
// waits cold; each thread keeps a few of those blocks for the next requests
// it reads, rather than asking the heap for them every time.
struct ReadBlockStock {
  static constexpr std::size_t kKept = 4;
  std::array<void*, kKept> blocks{};
  std::size_t count = 0;
  ReadBlockStock() = default;
  ReadBlockStock(const ReadBlockStock&) = delete;
  ReadBlockStock& operator=(const ReadBlockStock&) = delete;
  ~ReadBlockStock() {
    while (count != 0) ::operator delete(blocks[--count]);
  }
};

template <class T>
struct ReadBufferAllocator {
  using value_type = T;
  ReadBufferAllocator() = default;
  template <class U>
  ReadBufferAllocator(const ReadBufferAllocator<U>&) {}
  T* allocate(std::size_t n) {
    if (n * sizeof(T) == kFirstRead) {
      auto& stock = core::thread_scratch<ReadBlockStock>();
      if (stock.count != 0) return static_cast<T*>(stock.blocks[--stock.count]);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) {
    if (n * sizeof(T) == kFirstRead) {
      auto& stock = core::thread_scratch<ReadBlockStock>();
      if (stock.count < ReadBlockStock::kKept) {
        stock.blocks[stock.count++] = p;
        return;
      }
    }
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const ReadBufferAllocator<U>&) const {
    return true;
  }
};
using ReadBuffer = beast::basic_flat_buffer<ReadBufferAllocator<char>>;

std::string_view reason_phrase(unsigned status) {
  auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (text.empty() || text.front() == '<') return "Unknown";
  return {text.data(), text.size()};
}

bool is_framing_header(std::string_view name) {
  switch (name.size()) {
    case 10:
      return iequals(name, "connection") || iequals(name, "keep-alive");
    case 14:
      return iequals(name, "content-length");
    case 17:
      return iequals(name, "transfer-encoding");
    default:
      return false;
  }
}

enum class Framing { none, length, chunked };

bool expects_continue(const Request& request) {
  if (request.version < 11) return false;
  auto expect = request.headers.get("expect");
  return expect && iequals(*expect, "100-continue");
}

char* put(char* out, std::string_view text) {
  // An empty view may have no data at all, which memcpy may not be given.
  if (!text.empty()) std::memcpy(out, text.data(), text.size());
  return out + text.size();
}

// Header text never carries a line break or a NUL into the head.
char* put_clean(char* out, std::string_view text) {
  for (char c : text) *out++ = c == '\r' || c == '\n' || c == '\0' ? ' ' : c;
  return out;
}

// The lines of a reply head that do not come from its headers.
struct HeadParts {
  std::string_view version;
  char status[8];
  std::size_t status_size = 0;
  std::string_view reason;
  std::string_view date_line;  // empty when the reply sets its own
  std::string_view length_name;
  char length[24];
  std::size_t length_size = 0;
  std::string_view chunked_line;
  std::string_view connection_line;
  std::string_view last_line;
};

HeadParts head_parts(const Reply& reply, unsigned version, bool keep_alive, Framing framing, std::uint64_t length) {
  HeadParts parts;
  parts.version = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  parts.status_size = static_cast<std::size_t>(
      std::to_chars(parts.status, parts.status + sizeof parts.status, reply.status).ptr - parts.status);
  parts.reason = reason_phrase(reply.status);
  if (framing == Framing::length) {
    parts.length_name = "content-length: ";
    parts.length_size = static_cast<std::size_t>(
        std::to_chars(parts.length, parts.length + sizeof parts.length, length).ptr - parts.length);
  } else if (framing == Framing::chunked) {
    parts.chunked_line = "transfer-encoding: chunked\r\n";
  }
  if (!keep_alive) {
    parts.connection_line = "connection: close\r\n";
  } else if (version == 10) {
    parts.connection_line = "connection: keep-alive\r\n";
  }
  return parts;
}

// The reply's own lines, each name and value copied whole unless some line
// was set with a line break or a NUL in it.
char* put_header_lines(char* out, const Headers& headers) {
  const bool cleaned = headers.may_hold_line_breaks();
  for (const auto& [name, value] : headers.entries()) {
    if (is_framing_header(name)) continue;
    out = cleaned ? put_clean(out, name) : put(out, name);
    out = put(out, ": ");
    out = cleaned ? put_clean(out, value) : put(out, value);
    out = put(out, "\r\n");
  }
  return out;
}

// Written in one pass into a buffer of the exact size: the status line, the
// reply's headers in their order, the date unless the reply set one, the
// framing, the connection line and `last_line`.
std::string build_head(const Reply& reply, unsigned version, bool keep_alive, Framing framing, std::uint64_t length,
                       std::string_view last_line = {}) {
  HeadParts parts = head_parts(reply, version, keep_alive, framing, length);
  parts.last_line = last_line;
  bool has_date = false;
  std::size_t size = parts.version.size() + parts.status_size + 1 + parts.reason.size() + 2;
  for (const auto& [name, value] : reply.headers.entries()) {
    if (is_framing_header(name)) continue;
    if (!has_date && iequals(name, "date")) has_date = true;
    size += name.size() + value.size() + 4;
  }
  if (!has_date) parts.date_line = cached_http_date_line();
  size += parts.date_line.size() + parts.connection_line.size() + parts.last_line.size() + 2;
  if (!parts.length_name.empty()) size += parts.length_name.size() + parts.length_size + 2;
  size += parts.chunked_line.size();
  std::string out;
  out.resize_and_overwrite(size, [&](char* begin, std::size_t) {
    char* p = put(begin, parts.version);
    p = put(p, {parts.status, parts.status_size});
    *p++ = ' ';
    p = put(p, parts.reason);
    p = put(p, "\r\n");
    p = put_header_lines(p, reply.headers);
    p = put(p, parts.date_line);
    if (!parts.length_name.empty()) {
      p = put(p, parts.length_name);
      p = put(p, {parts.length, parts.length_size});
      p = put(p, "\r\n");
    }
    p = put(p, parts.chunked_line);
    p = put(p, parts.connection_line);
    p = put(p, parts.last_line);
    p = put(p, "\r\n");
    return static_cast<std::size_t>(p - begin);
  });
  return out;
}

void append_chunk(std::string& out, std::string_view data) {
  char size[20];
  auto res = std::to_chars(size, size + sizeof size, data.size(), 16);
  out.append(size, res.ptr);
  out += "\r\n";
  out += data;
  out += "\r\n";
}

// Carries a streamed body from its producer to the connection. Both run on
// the connection's thread; the timers double as wake-up signals.
struct StreamPump {
  explicit StreamPump(const asio::any_io_executor& ex) : ready(ex, kNever), space(ex, kNever) {}
  std::deque<std::string> queue;
  std::size_t queued_bytes = 0;  // held in `queue`
  bool ended = false;      // the producer has finished (or failed)
  bool abandoned = false;  // the connection no longer wants pieces
  asio::steady_timer ready;
  asio::steady_timer space;
  asio::cancellation_signal cancel;
};

// The application answering one request, run beside the connection so that
// the connection can watch its socket meanwhile and cancel it.
struct HandlerRun {
  explicit HandlerRun(const asio::any_io_executor& ex) : wake(ex, kNever) {}
  asio::cancellation_signal cancel;
  asio::steady_timer wake;  // cancelled when the connection has something to look at
  std::optional<Reply> reply;
  bool cancelled = false;
};

asio::awaitable<void> run_handler(std::shared_ptr<Server::State> server, Request& request,
                                  std::shared_ptr<HandlerRun> run) {
  try {
    run->reply.emplace(co_await invoke_application(*server, request));
  } catch (const std::exception&) {
    run->reply.emplace(text_reply(500, "Internal Server Error"));
  }
  run->wake.cancel();
}

// On the connection's thread, where co_spawn passes the cancellation on at
// once: blocking jobs the handler waits on may use its frames, so they run to
// their end first.
void cancel_handler_run(HandlerRun& run) {
  if (run.cancelled || run.reply) return;
  run.cancelled = true;
  core::JobsFinishOnCancel jobs_finish;
  run.cancel.emit(asio::cancellation_type::terminal);
}

void log_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    core::DiagLine("http").text("connection failed").kv("error", e.what()).emit();
  } catch (...) {
    // Not ours to describe; the connection ends all the same.
  }
}

asio::awaitable<void> run_pump(std::shared_ptr<StreamPump> pump, StreamBody body) {
  co_await pump_stream_body(body, pump->queue, pump->space, pump->abandoned, [&pump] { pump->ready.cancel(); },
                            &pump->queued_bytes);
  pump->ended = true;
  pump->ready.cancel();
}

}  // namespace

class Connection final : public std::enable_shared_from_this<Connection>,
                         public ConnectionLink,
                         private DeadlineWheel::Entry {
 public:
  Connection(std::shared_ptr<Server::State> server, tcp::socket socket, ConnectionSet& set, std::string address)
      : address_(std::move(address)),
        server_(std::move(server)),
        socket_(std::move(socket)),
        buffer_(server_->options.header_limit + server_->options.pipeline_buffer),
        set_(set) {
    set_.insert(*this);
  }

  ~Connection() {
    set_.deadlines->cancel(*this);
    set_.erase(*this);
    server_->connection_closed(address_);
  }

  // Serves the new connection on its worker; `self` keeps it alive.
  static void start(std::shared_ptr<Connection> self);
  void request_stop();
  // Cancels the handler of the request being answered, if one runs.
  void cancel_request();

 private:
  enum class Phase { idle, busy, streaming, websocket, raw_upgrade, http2, closing };

  // The worker's deadline wheel closes the socket once `t` has passed
  // (kNever: no deadline); the operation waiting on it then fails.
  void set_deadline(MonoTime t) {
    if (t == kNever || finished_) {
      set_.deadlines->cancel(*this);
    } else {
      set_.deadlines->schedule(*this, t);
    }
  }
  void set_timeout(std::chrono::milliseconds d) { set_deadline(now() + d); }
  // Time as the server's clock reads it.
  MonoTime now() const { return server_->clock.mono_now(); }
  // The socket has been handed on, or the connection is ending: no
  // deadline of ours applies any longer.
  void stop_deadlines() {
    finished_ = true;
    set_.deadlines->cancel(*this);
  }
  void on_deadline() override {
    if (finished_) return;
    if (waiting_warm_ && now() < idle_deadline_) {
      // Warm long enough: the wait moves out of the coroutine, keeping its
      // idle deadline.
      cooled_ = true;
      boost::system::error_code ignored;
      socket_.cancel(ignored);
      return;
    }
    close_now();
  }

  asio::awaitable<bool> write_all(std::string_view a, std::string_view b = {}) {
    std::size_t sent = 0;
    if (!send_now(a, b, sent)) co_return false;
    // Most replies fit in the socket's buffer and leave here, without a
    // deadline or a trip through the event loop.
    if (sent == a.size() + b.size()) co_return true;
    const std::size_t from_a = std::min(sent, a.size());
    a.remove_prefix(from_a);
    b.remove_prefix(sent - from_a);
    set_timeout(server_->options.write_timeout);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
    auto [ec, n] = co_await asio::async_write(socket_, bufs, kUse);
    set_deadline(kNever);
    co_return !ec;
  }
  // Sends what the socket takes at once; false when the connection failed.
  bool send_now(std::string_view a, std::string_view b, std::size_t& sent);

  // Writes `pieces` (`size` bytes together) as one chunk when `chunked`,
  // else as they are.
  asio::awaitable<bool> write_pieces(const std::deque<std::string>& pieces, std::size_t size, bool chunked) {
    char head[24];
    std::size_t head_size = 0;
    if (chunked) {
      if (size == 0) co_return true;  // an empty chunk would end the body
      auto res = std::to_chars(head, head + sizeof head - 2, size, 16);
      head_size = static_cast<std::size_t>(res.ptr - head);
      head[head_size++] = '\r';
      head[head_size++] = '\n';
    }
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(pieces.size() + 2);
    if (head_size != 0) bufs.emplace_back(head, head_size);
    for (const auto& piece : pieces) {
      if (!piece.empty()) bufs.emplace_back(piece.data(), piece.size());
    }
    if (chunked) bufs.emplace_back("\r\n", 2);
    set_timeout(server_->options.write_timeout);
    auto [ec, n] = co_await asio::async_write(socket_, bufs, kUse);
    set_deadline(kNever);
    co_return !ec;
  }

  // Between requests a connection waits for the next one in its coroutine
  // for a short while (wait_warm), then, or at once after its first
  // request, cold: as a one-byte peek pending on the socket, with a deadline
  // in the worker's wheel, and no buffer and no coroutine at all
  // (wait_for_bytes). The peek leaves the bytes in the socket until there is
  // a buffer to take them, and the event loop watches a read like it without
  // a further system call; serve_bytes starts a coroutine once bytes have
  // come.
  static void wait_for_bytes(std::shared_ptr<Connection> self);
  static void serve_bytes(std::shared_ptr<Connection> self);
  enum class Pause { idle, end, handed_off };
  enum class Warm { bytes, cooled, closed };
  asio::awaitable<Warm> wait_warm();
  enum class Opening { http1, http2, closed };
  asio::awaitable<Opening> serve_opening();
  // Serves requests until none is left to read (the connection then waits
  // again), the connection ends, or its socket is handed on.
  asio::awaitable<Pause> serve_until_idle();
  void end() {
    stop_deadlines();
    close_now();
  }
  enum class Served { next, end, handed_off };
  // One request, from its head to its reply. Its state lives in this
  // coroutine's frame, which exists only while the request does.
  asio::awaitable<Served> serve_request();
  asio::awaitable<Opening> read_opening();
  // Reads a request head: up to the idle timeout for its first bytes, then,
  // when it did not come whole, within the head timeout in all.
  asio::awaitable<boost::system::error_code> read_head(bhttp::request_parser<bhttp::string_body>& parser);
  // Reads what has arrived into the buffer without waiting: would_block when
  // nothing has, eof when the client has finished sending.
  boost::system::error_code read_available();
  asio::awaitable<boost::system::error_code> read_more();
  std::size_t read_size() const;
  asio::awaitable<std::optional<Reply>> read_deferred_body(Request& request,
                                                           bhttp::request_parser<bhttp::string_body>& parser);
  // Runs the application for `request`; none when the client went away
  // meanwhile (the handler was then cancelled).
  asio::awaitable<std::optional<Reply>> answer(Request& request);
  bool can_watch_peer(const Request& request) const;
  enum class PeerState { quiet, sending, gone };
  PeerState peek_peer();
  asio::awaitable<bool> write_reply(Reply& reply, const Request& request, bool& keep_alive);
  asio::awaitable<bool> send_stream(StreamBody body, Framing framing, std::optional<std::uint64_t> length,
                                    bool& keep_alive);
  asio::awaitable<void> run_raw_upgrade(Reply& reply, RawUpgradeSession session);
  asio::awaitable<void> reject(unsigned status, std::string_view text);
  asio::awaitable<void> linger_close();
  void close_now() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

  std::string address_;  // as counted in by Server::State::admit
  std::shared_ptr<Server::State> server_;
  tcp::socket socket_;
  // Grows as a request needs it; given back whenever the connection waits
  // cold, and down to its first block when it waits warm.
  ReadBuffer buffer_;
  ConnectionSet& set_;
  Phase phase_ = Phase::idle;
  bool stop_requested_ = false;
  bool finished_ = false;
  bool opened_ = false;  // the opening (HTTP/2 or not) has been read
  bool served_before_ = false;  // a request has been answered
  bool waiting_warm_ = false;
  bool cooled_ = false;
  MonoTime idle_deadline_{};  // when a connection waiting for a request is closed
  char peeked_ = 0;  // where the peek for a request's first byte lands
  std::shared_ptr<StreamPump> pump_;
  WebSocketHook websocket_;
  Http2Hook http2_;
  std::string remote_ip_;
  std::uint16_t remote_port_ = 0;
  // The request being answered: its share of the body budget, and whether
  // its body stays (partly) unread or could not be received.
  BodyCharge body_charge_{server_->body_budget};
  bool body_unread_ = false;
  bool body_failed_ = false;
  bool body_reading_ = false;
  std::shared_ptr<HandlerRun> handler_;  // while the application answers
};

void request_connection_stop(ConnectionLink& connection) { static_cast<Connection&>(connection).request_stop(); }

void cancel_connection_request(ConnectionLink& connection) { static_cast<Connection&>(connection).cancel_request(); }

void Connection::cancel_request() {
  if (handler_) cancel_handler_run(*handler_);
  if (http2_.session) http2_cancel_requests(http2_.session);
}

void Connection::request_stop() {
  if (stop_requested_) return;
  stop_requested_ = true;
  switch (phase_) {
    case Phase::idle:
    case Phase::closing:
    case Phase::raw_upgrade:
      // A raw session fails its pending operations and ends.
      close_now();
      break;
    case Phase::busy:
      // The request in flight is answered; the loop closes afterwards.
      break;
    case Phase::streaming:
      if (pump_) pump_->ready.cancel();
      break;
    case Phase::websocket:
      websocket_.stop_requested = true;
      if (websocket_.impl) websocket_request_stop(websocket_.impl);
      break;
    case Phase::http2:
      http2_.stop_requested = true;
      if (http2_.session) http2_request_stop(http2_.session);
      break;
  }
}

// Reads until the bytes seen either differ from the HTTP/2 preface or hold
// all of it. Whatever was read stays in the buffer for the HTTP/1.1 parser.
// A client that goes away (or never sends a byte) is closed at once.
asio::awaitable<Connection::Opening> Connection::read_opening() {
  bool started = false;
  while (true) {
    if (co_await read_more()) co_return Opening::closed;
    std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (seen.size() >= kHttp2Preface.size()) co_return seen.starts_with(kHttp2Preface) ? Opening::http2 : Opening::http1;
    if (!kHttp2Preface.starts_with(seen)) co_return Opening::http1;
    if (!started) {
      started = true;
      set_timeout(server_->options.head_timeout);
    }
  }
}

asio::awaitable<boost::system::error_code> Connection::read_head(bhttp::request_parser<bhttp::string_body>& parser) {
  bool head_deadline = false;
  while (true) {
    if (buffer_.size() != 0) {
      boost::system::error_code ec;
      buffer_.consume(parser.put(buffer_.data(), ec));
      if (ec != bhttp::error::need_more) co_return ec;  // the whole head, or a malformed one
      // Part of a head: the rest must come within the head's own deadline,
      // however slowly it trickles in.
      if (!head_deadline) {
        head_deadline = true;
        set_timeout(server_->options.head_timeout);
      }
      if (buffer_.size() >= buffer_.max_size()) co_return bhttp::error::header_limit;
    }
    auto ec = co_await read_more();
    if (ec == asio::error::eof) {
      co_return parser.got_some() || buffer_.size() != 0 ? bhttp::error::partial_message : bhttp::error::end_of_stream;
    }
    if (ec) co_return ec;
  }
}

// Reads start with a small buffer, enough for most heads, and double while
// a request needs more.
std::size_t Connection::read_size() const {
  const std::size_t room = buffer_.capacity() - buffer_.size();
  const std::size_t want = room >= kFirstRead / 2 ? room : std::max(kFirstRead, buffer_.size());
  return std::min({want, kLargestRead, buffer_.max_size() - buffer_.size()});
}

boost::system::error_code Connection::read_available() {
  auto space = buffer_.prepare(read_size());
  ssize_t n;
  do {
    n = ::recv(socket_.native_handle(), space.data(), space.size(), MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    buffer_.commit(static_cast<std::size_t>(n));
    return {};
  }
  if (n == 0) return asio::error::eof;
  if (errno == EAGAIN || errno == EWOULDBLOCK) return asio::error::would_block;
  return {errno, boost::system::system_category()};
}

// What has arrived, or else the next bytes to come.
asio::awaitable<boost::system::error_code> Connection::read_more() {
  auto ec = read_available();
  if (ec != asio::error::would_block) co_return ec;
  auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(read_size()), kUse);
  if (!rec) buffer_.commit(n);
  co_return rec;
}

bool Connection::send_now(std::string_view a, std::string_view b, std::size_t& sent) {
  sent = 0;
  if (a.empty() && b.empty()) return true;
  iovec parts[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  msghdr message{};
  message.msg_iov = parts;
  message.msg_iovlen = b.empty() ? 1 : 2;
  ssize_t n;
  do {
    n = ::sendmsg(socket_.native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n >= 0) {
    sent = static_cast<std::size_t>(n);
    return true;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK;
}

// The body of the request being answered, read when its route's handler is
// about to run. Counted against the server's body budget for as long as the
// request lives.
asio::awaitable<std::optional<Reply>> Connection::read_deferred_body(
    Request& request, bhttp::request_parser<bhttp::string_body>& parser) {
  const auto& options = server_->options;
  if (parser.content_length() && !body_charge_.grow(*parser.content_length())) {
    body_unread_ = true;
    co_return text_reply(503, "Too many request bodies in progress; try again shortly");
  }
  if (expects_continue(request)) {
    if (!(co_await write_all("HTTP/1.1 100 Continue\r\n\r\n"))) {
      body_failed_ = true;
      co_return text_reply(400, "Bad Request");
    }
  }
  parser.body_limit(request.body_limit());
  // The rest of a body on its way is read in large pieces (the buffer
  // started small, for the head).
  const std::uint64_t coming = parser.content_length().value_or(kLargestRead);
  if (coming > buffer_.size()) {
    buffer_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>({coming, kLargestRead, buffer_.max_size()})));
  }
  // The socket is the body's while it is read: the peer watch waits.
  body_reading_ = true;
  struct Done {
    Connection& c;
    ~Done() {
      c.body_reading_ = false;
      if (c.handler_) c.handler_->wake.cancel();
    }
  } done{*this};
  const auto start = now();
  std::uint64_t received = 0;
  while (!parser.is_done()) {
    // No progress for body_timeout, or less than the minimum rate on average
    // since the start: the client is holding the connection, not sending.
    const auto by_rate =
        start + options.body_grace +
        std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(
            static_cast<double>(received) / static_cast<double>(std::max<std::size_t>(options.body_min_rate, 1))));
    set_deadline(std::min(now() + options.body_timeout, by_rate));
    auto [bec, bn] = co_await bhttp::async_read_some(socket_, buffer_, parser, kUse);
    received += bn;
    if (bec == bhttp::error::body_limit) {
      request.mark_body_limit_exceeded();
      body_unread_ = true;
      break;
    }
    if (bec) {
      set_deadline(kNever);
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
        // The handler stopped waiting for the body (its own time limit): it
        // still answers, and the connection ends after that answer.
        body_unread_ = true;
        co_return std::nullopt;
      }
      body_failed_ = true;
      // The connection ends here, whatever the handler would have said.
      if (bec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
          bec != bhttp::error::partial_message && bec != bhttp::error::end_of_stream) {
        co_await reject(400, "Bad Request");
      }
      co_return text_reply(400, "Bad Request");
    }
    // A chunked body grows as it comes; it is counted as it grows.
    if (!body_charge_.grow(parser.get().body().size())) {
      set_deadline(kNever);
      body_unread_ = true;
      parser.get().body().clear();
      co_return text_reply(503, "Too many request bodies in progress; try again shortly");
    }
  }
  set_deadline(kNever);
  if (!request.body_limit_exceeded()) request.body = std::move(parser.get().body());
  co_return std::nullopt;
}


// Writes the 101 and hands the socket, with the bytes read past the request,
// to the session. The session keeps its own timeouts; the socket stays ours,
// so a shut-down can still close it.
asio::awaitable<void> Connection::run_raw_upgrade(Reply& reply, RawUpgradeSession session) {
  std::string head = build_head(reply, 11, true, Framing::none, 0, "connection: upgrade\r\n");
  if (!(co_await write_all(head))) co_return;
  stop_deadlines();
  if (stop_requested_) co_return;
  phase_ = Phase::raw_upgrade;
  RawUpgradedConnection raw{socket_, std::string(static_cast<const char*>(buffer_.data().data()), buffer_.size())};
  buffer_.clear();
  co_await session(raw);
}

asio::awaitable<void> Connection::reject(unsigned status, std::string_view text) {
  Reply reply = text_reply(static_cast<std::uint16_t>(status), std::string(text));
  std::string head = build_head(reply, 11, false, Framing::length, text.size());
  if (co_await write_all(head, text)) co_await linger_close();
}

asio::awaitable<void> Connection::linger_close() {
  phase_ = Phase::closing;
  if (stop_requested_) {
    close_now();
    co_return;
  }
  boost::system::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) {
    close_now();
    co_return;
  }
  set_deadline(now() + kLingerTime);
  std::size_t total = 0;
  buffer_.clear();
  while (total < kLingerBytes) {
    auto [rec, n] = co_await socket_.async_read_some(buffer_.prepare(16 * 1024), kUse);
    if (rec) break;
    total += n;
  }
  close_now();
}

asio::awaitable<bool> Connection::send_stream(StreamBody body, Framing framing, std::optional<std::uint64_t> length,
                                              bool& keep_alive) {
  phase_ = Phase::streaming;
  auto ex = socket_.get_executor();
  auto pump = std::make_shared<StreamPump>(ex);
  pump_ = pump;
  auto keep_alive_every = length ? std::nullopt : body.keep_alive;
  std::string keep_alive_text = body.keep_alive_text;
  // The completion handler keeps the signal alive until the coroutine has
  // let go of its slot, and the connection open (and counted) until the
  // body's source has ended: a drained server has no source left running.
  asio::co_spawn(ex, run_pump(pump, std::move(body)),
                 asio::bind_cancellation_slot(pump->cancel.slot(),
                                              [pump, self = shared_from_this()](std::exception_ptr) {}));

  bool ok = true;
  bool watch_peer = true;
  std::uint64_t sent = 0;
  auto last_send = now();
  std::string out;
  std::deque<std::string> batch;
  while (true) {
    if (stop_requested_) break;
    if (!pump->queue.empty()) {
      // The pieces go out as they are, without being copied into one: a
      // stalled client holds at most the queue's bound twice (this batch and
      // what the producer queues meanwhile).
      batch.clear();
      batch.swap(pump->queue);
      pump->queued_bytes = 0;
      pump->space.cancel();
      std::size_t size = 0;
      for (auto& piece : batch) {
        if (length && sent + size + piece.size() > *length) piece.resize(static_cast<std::size_t>(*length - sent - size));
        size += piece.size();
      }
      sent += size;
      if (!(co_await write_pieces(batch, size, framing == Framing::chunked))) {
        ok = false;
        break;
      }
      batch.clear();
      last_send = now();
      continue;
    }
    if (pump->ended) break;
    auto wake = keep_alive_every ? last_send + *keep_alive_every : kNever;
    if (keep_alive_every && now() >= wake) {
      out.clear();
      if (framing == Framing::chunked) {
        append_chunk(out, keep_alive_text);
      } else {
        out = keep_alive_text;
      }
      if (!(co_await write_all(out))) {
        ok = false;
        break;
      }
      last_send = now();
      continue;
    }
    if (wake == kNever) {
      pump->ready.expires_at(asio::steady_timer::time_point::max());
    } else {
      // The timer waits in real time for what is left on the server's clock.
      pump->ready.expires_after(std::max(wake - now(), core::Clock::Duration::zero()));
    }
    std::size_t room = buffer_.max_size() - buffer_.size();
    if (watch_peer && room > 0) {
      // Watch the socket meanwhile, so a client that goes away during a
      // quiet stream is noticed at once. Whatever it sends is kept for the
      // next request.
      auto result = co_await (pump->ready.async_wait(kUse) || socket_.async_wait(tcp::socket::wait_read, kUse));
      if (result.index() == 1) {
        auto [ec] = std::get<1>(result);
        const PeerState state = ec ? PeerState::gone : peek_peer();
        if (state == PeerState::gone) {
          ok = false;
          break;
        }
        // A request sent behind the stream waits in the socket for its turn.
        if (state == PeerState::sending) watch_peer = false;
      }
    } else {
      watch_peer = false;
      co_await pump->ready.async_wait(kUse);
    }
  }
  pump->abandoned = true;
  pump->cancel.emit(asio::cancellation_type::terminal);
  pump->space.cancel();
  // Given back now, not when the producer next wakes: a quiet source may
  // keep its coroutine waiting a long while.
  std::deque<std::string>().swap(pump->queue);
  pump->queued_bytes = 0;
  std::deque<std::string>().swap(batch);
  pump_.reset();
  phase_ = Phase::busy;
  // Also at shut-down: a proper end of the body tells the client the stream
  // was ended, not cut.
  if (ok && framing == Framing::chunked) ok = co_await write_all("0\r\n\r\n");
  if (!ok || stop_requested_ || (length && sent != *length) || framing == Framing::none) keep_alive = false;
  co_return ok;
}

// Only once the request's body is in (or there is none): before, the next
// bytes are the body's, and reading them is the body reader's job.
bool Connection::can_watch_peer(const Request& request) const {
  if (body_reading_ || body_unread_ || body_failed_) return false;
  if (request.body_deferred() && !request.body_loaded()) return false;
  return buffer_.size() < buffer_.max_size();
}

// Looks at what arrived without taking it: the end of the stream or a reset
// means the client has gone; bytes (a pipelined request) stay where they are
// for the next head, and the watch ends there.
Connection::PeerState Connection::peek_peer() {
  char byte;
  ssize_t n;
  do {
    n = ::recv(socket_.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n > 0) return PeerState::sending;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return PeerState::quiet;
  return PeerState::gone;
}

asio::awaitable<std::optional<Reply>> Connection::answer(Request& request) {
  auto ex = socket_.get_executor();
  auto run = std::make_shared<HandlerRun>(ex);
  handler_ = run;
  // The completion handler keeps the signal alive until the coroutine has
  // let go of its slot, which it does after its last step.
  asio::co_spawn(ex, run_handler(server_, request, run),
                 asio::bind_cancellation_slot(run->cancel.slot(), [run](std::exception_ptr) {}));
  bool peer_gone = false;
  bool peer_sending = false;
  // Everything below runs on this connection's thread, the handler's
  // resumptions included: the state is looked at afresh on every wake.
  while (!run->reply) {
    run->wake.expires_at(kNever);
    if (peer_gone || peer_sending || !can_watch_peer(request)) {
      co_await run->wake.async_wait(kUse);
      continue;
    }
    // Waits for readability without reading, so that nothing read is lost
    // when the handler ends at the same moment.
    auto result = co_await (run->wake.async_wait(kUse) || socket_.async_wait(tcp::socket::wait_read, kUse));
    if (result.index() != 1 || run->reply) continue;
    auto [ec] = std::get<1>(result);
    const PeerState state = ec ? PeerState::gone : peek_peer();
    if (state == PeerState::sending) peer_sending = true;
    if (state != PeerState::gone) continue;
    peer_gone = true;
    cancel_handler_run(*run);
  }
  handler_.reset();
  if (peer_gone) co_return std::nullopt;
  co_return std::move(*run->reply);
}

asio::awaitable<bool> Connection::write_reply(Reply& reply, const Request& request, bool& keep_alive) {
  const bool head_only = request.method == "HEAD";
  const bool bodiless_status = reply.status < 200 || reply.status == 204 || reply.status == 304;
  const unsigned version = request.version;

  if (auto* stream = reply.stream_body(); stream != nullptr && stream->next) {
    if (head_only || bodiless_status) {
      Framing framing = (!bodiless_status && stream->length) ? Framing::length : Framing::none;
      std::string head = build_head(reply, version, keep_alive, framing, stream->length.value_or(0));
      co_return co_await write_all(head);
    }
    Framing framing = stream->length ? Framing::length : (version >= 11 ? Framing::chunked : Framing::none);
    // Without length or chunking only the end of the connection ends the body.
    if (framing == Framing::none) keep_alive = false;
    // A stream cut short, or a shut-down, still closes afterwards: the
    // chunked end or the length tells the client where the body stopped.
    std::string head = build_head(reply, version, keep_alive, framing, stream->length.value_or(0));
    if (!(co_await write_all(head))) co_return false;
    co_return co_await send_stream(std::move(*stream), framing, stream->length, keep_alive);
  }

  std::string_view body = reply.buffered_body();
  Framing framing = bodiless_status ? Framing::none : Framing::length;
  std::string head = build_head(reply, version, keep_alive, framing, body.size());
  if (head_only || bodiless_status) co_return co_await write_all(head);
  co_return co_await write_all(head, body);
}

void Connection::start(std::shared_ptr<Connection> self) {
  Connection& c = *self;
  boost::system::error_code ec;
  auto ep = c.socket_.remote_endpoint(ec);
  if (!ec) {
    c.remote_ip_ = ep.address().to_string();
    c.remote_port_ = ep.port();
  }
  c.socket_.set_option(tcp::no_delay(true), ec);
  c.idle_deadline_ = c.now() + c.server_->options.idle_timeout;
  wait_for_bytes(std::move(self));
}

void Connection::wait_for_bytes(std::shared_ptr<Connection> self) {
  Connection& c = *self;
  if (c.stop_requested_ || c.server_->stopping.load(std::memory_order_relaxed)) {
    c.end();
    return;
  }
  c.phase_ = Phase::idle;
  c.buffer_.shrink_to_fit();
  c.set_deadline(c.idle_deadline_);
  // The handler holds the connection meanwhile.
  SlabAllocator<void> memory(c.set_.memory);
  c.socket_.async_receive(
      asio::buffer(&c.peeked_, 1), tcp::socket::message_peek,
      asio::bind_allocator(std::move(memory), [self = std::move(self)](const boost::system::error_code& failed,
                                                                       std::size_t) mutable {
        if (failed) {
          self->end();
        } else {
          serve_bytes(std::move(self));
        }
      }));
}

void Connection::serve_bytes(std::shared_ptr<Connection> self) {
  Connection& c = *self;
  asio::co_spawn(c.socket_.get_executor(), c.serve_until_idle(),
                 [self = std::move(self)](std::exception_ptr failure, Pause pause) mutable {
                   if (failure) {
                     log_failure(failure);
                     self->end();
                   } else if (pause == Pause::idle) {
                     wait_for_bytes(std::move(self));
                   } else if (pause == Pause::end) {
                     self->end();
                   }
                 });
}

asio::awaitable<Connection::Pause> Connection::serve_until_idle() {
  if (!opened_) {
    opened_ = true;
    const Opening opening = co_await serve_opening();
    if (opening == Opening::closed) co_return Pause::end;
    if (opening == Opening::http2) co_return Pause::handed_off;
  }
  while (!stop_requested_ && !server_->stopping.load(std::memory_order_relaxed)) {
    phase_ = Phase::idle;
    const Served served = co_await serve_request();
    if (served == Served::handed_off) co_return Pause::handed_off;
    if (served == Served::end) co_return Pause::end;
    // Requests sent behind this one are served before the connection waits.
    if (buffer_.size() != 0) continue;
    if (stop_requested_ || server_->stopping.load(std::memory_order_relaxed)) break;
    // One request is no sign of more to come soon.
    if (!served_before_) {
      served_before_ = true;
      idle_deadline_ = now() + server_->options.idle_timeout;
      co_return Pause::idle;
    }
    const Warm warm = co_await wait_warm();
    if (warm == Warm::cooled) co_return Pause::idle;
    if (warm == Warm::closed) co_return Pause::end;
  }
  co_return Pause::end;
}

// A client that keeps its connection busy sends the next request soon: for
// a short while the wait stays in this coroutine, with a read posted into a
// first block (kFirstRead bytes, from the thread's stock). That saves a
// coroutine's start and the peek's system call on every request; once the
// wait cools, the block goes back and the connection holds no buffer.
asio::awaitable<Connection::Warm> Connection::wait_warm() {
  phase_ = Phase::idle;
  if (buffer_.capacity() != kFirstRead) buffer_.shrink_to_fit();
  const MonoTime at = now();
  idle_deadline_ = at + server_->options.idle_timeout;
  set_deadline(std::min(idle_deadline_, at + kWarmWait));
  waiting_warm_ = true;
  cooled_ = false;
  auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(read_size()), kUse);
  waiting_warm_ = false;
  if (!ec) {
    buffer_.commit(n);
    co_return Warm::bytes;
  }
  co_return cooled_ && socket_.is_open() ? Warm::cooled : Warm::closed;
}

// What the client opens with: HTTP/2's preface hands the socket to an
// HTTP/2 session, returning once that has ended; anything else stays in the
// buffer for the HTTP/1.1 parser.
asio::awaitable<Connection::Opening> Connection::serve_opening() {
  const Opening opening = co_await read_opening();
  if (opening != Opening::http2) co_return opening;
  // The HTTP/2 session keeps its own timeouts from here on.
  stop_deadlines();
  phase_ = Phase::http2;
  http2_.stop_requested = stop_requested_;
  std::string received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  co_await run_http2(server_, std::move(socket_), std::move(received), remote_ip_, remote_port_, http2_);
  co_return Opening::http2;
}

asio::awaitable<Connection::Served> Connection::serve_request() {
  const auto& options = server_->options;
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(options.header_limit));
  parser.body_limit(boost::none);
  auto ec = co_await read_head(parser);
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      co_await reject(431, "Request Header Fields Too Large");
    } else if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
               ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
      co_await reject(400, "Bad Request");
    }
    co_return Served::end;
  }
  phase_ = Phase::busy;
  set_deadline(kNever);

  auto& message = parser.get();
  // HTTP/1.1 names exactly one host; without it the request names no site
  // and the origin and loopback checks would have nothing to go on.
  if (message.version() >= 11 && message.count(bhttp::field::host) != 1) {
    co_await reject(400, "Bad Request");
    co_return Served::end;
  }
  // A request body framed by anything but chunked has no knowable end.
  if (message.count(bhttp::field::transfer_encoding) != 0 && !parser.chunked()) {
    co_await reject(400, "Bad Request");
    co_return Served::end;
  }
  Request request(std::string(message.method_string()), std::string(message.target()));
  request.version = message.version();
  request.headers.reserve(std::distance(message.begin(), message.end()));
  for (const auto& field : message) {
    request.headers.add(std::string(field.name_string()), std::string(field.value()));
  }
  request.remote_ip = remote_ip_;
  request.remote_port = remote_port_;
  request.websocket_upgrade_requested = beast::websocket::is_upgrade(message);
  server_->app.prepare(request);

  body_unread_ = false;
  body_failed_ = false;
  body_charge_.release();
  if (!parser.is_done()) {
    auto declared = parser.content_length();
    if (declared && *declared > request.body_limit()) {
      request.mark_body_limit_exceeded();
      body_unread_ = true;
    } else {
      // Read only once the route's layers have let the request through.
      request.defer_body([this, &parser](Request& r) { return read_deferred_body(r, parser); });
    }
  }

  std::optional<Reply> answered = co_await answer(request);
  // Nobody is left to read the answer.
  if (!answered || body_failed_) co_return Served::end;
  Reply reply = std::move(*answered);
  // Answered without its body (refused from the head, or no route takes
  // it): the connection cannot go on, the body is still on its way.
  if (request.body_deferred() && !request.body_loaded()) body_unread_ = true;
  const bool unread_body = body_unread_;
  bool keep_alive = message.keep_alive() && !unread_body && !stop_requested_;

  if (auto* upgrade = reply.upgrade_body()) {
    if (request.websocket_upgrade_requested && !unread_body && upgrade->session) {
      // The WebSocket keeps its own timeouts from here on.
      stop_deadlines();
      phase_ = Phase::websocket;
      websocket_.stop_requested = stop_requested_;
      co_await run_websocket(std::move(socket_), parser.release(), std::move(reply.headers),
                             std::move(upgrade->session), websocket_);
      co_return Served::handed_off;
    }
    if (request.websocket_upgrade_requested && !unread_body && upgrade->raw) {
      co_await run_raw_upgrade(reply, std::move(upgrade->raw));
      co_return Served::end;
    }
    reply = text_reply(400, "Expected a WebSocket upgrade request");
  }

  if (!(co_await write_reply(reply, request, keep_alive))) co_return Served::end;
  if (!keep_alive) {
    // Closing with request bytes still unread would reset the connection
    // and could destroy the reply in flight; only then wait for the client.
    boost::system::error_code available_ec;
    if (unread_body || buffer_.size() != 0 || socket_.available(available_ec) != 0) co_await linger_close();
    co_return Served::end;
  }
  body_charge_.release();
  co_return Served::next;
}

namespace {

void spawn_connection(const std::shared_ptr<Server::State>& server, tcp::socket socket, std::size_t set_index,
                      const std::string& address) {
  std::shared_ptr<Connection> connection;
  try {
    ConnectionSet& set = *server->sets[set_index];
    connection = std::allocate_shared<Connection>(SlabAllocator<Connection>(set.memory), server, std::move(socket), set,
                                                  address);
  } catch (...) {
    server->connection_closed(address);
    return;
  }
  Connection::start(std::move(connection));
}

}  // namespace

// The connection is made on its own worker, which alone touches its set.
void start_connection(std::shared_ptr<Server::State> server, tcp::socket socket, std::size_t set_index,
                      std::string address) {
  auto ex = socket.get_executor();
  asio::post(ex, [server = std::move(server), socket = std::move(socket), set_index,
                  address = std::move(address)]() mutable {
    spawn_connection(server, std::move(socket), set_index, address);
  });
}

}  // namespace ombrel::http::detail
