// One HTTP/1.1 connection: read a request, run it through the application,
// write the reply, repeat while keep-alive allows. A connection that opens
// with the HTTP/2 preface is handed to an HTTP/2 session instead.

#include "core/diag.hpp"
#include "core/waiter.hpp"
#include "http/h2_session.hpp"
#include "http/http_date.hpp"
#include "http/raw_upgrade.hpp"
#include "http/server_internal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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
#include <ctime>
#include <deque>
#include <optional>
#include <vector>

#include <sys/socket.h>

namespace ombrel::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr auto kNever = Clock::time_point::max();
// How long a closing connection waits for the client to finish sending
// (after an unread body, say) before the socket is torn down; closing
// earlier would reset the connection and could destroy the reply in flight.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 64 * 1024 * 1024;

std::string_view reason_phrase(unsigned status) {
  auto text = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (text.empty() || text.front() == '<') return "Unknown";
  return {text.data(), text.size()};
}

bool is_framing_header(std::string_view name) {
  return iequals(name, "content-length") || iequals(name, "transfer-encoding") || iequals(name, "connection") ||
         iequals(name, "keep-alive");
}

// Header text never carries a line break or a NUL into the head.
void append_clean(std::string& out, std::string_view text) {
  for (char c : text) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

enum class Framing { none, length, chunked };

bool expects_continue(const Request& request) {
  if (request.version < 11) return false;
  auto expect = request.headers.get("expect");
  return expect && iequals(*expect, "100-continue");
}

std::string build_head(const Reply& reply, unsigned version, bool keep_alive, Framing framing, std::uint64_t length) {
  std::string out;
  out.reserve(160 + reply.headers.size() * 48);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(reply.status);
  out += ' ';
  out += reason_phrase(reply.status);
  out += "\r\n";
  bool has_date = false;
  for (const auto& [name, value] : reply.headers.entries()) {
    if (is_framing_header(name)) continue;
    if (!has_date && iequals(name, "date")) has_date = true;
    append_clean(out, name);
    out += ": ";
    append_clean(out, value);
    out += "\r\n";
  }
  if (!has_date) {
    out += "date: ";
    out += cached_http_date();
    out += "\r\n";
  }
  if (framing == Framing::length) {
    out += "content-length: ";
    out += std::to_string(length);
    out += "\r\n";
  } else if (framing == Framing::chunked) {
    out += "transfer-encoding: chunked\r\n";
  }
  if (!keep_alive) {
    out += "connection: close\r\n";
  } else if (version == 10) {
    out += "connection: keep-alive\r\n";
  }
  out += "\r\n";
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

asio::awaitable<void> run_pump(std::shared_ptr<StreamPump> pump, StreamBody body) {
  co_await pump_stream_body(body, pump->queue, pump->space, pump->abandoned, [&pump] { pump->ready.cancel(); },
                            &pump->queued_bytes);
  pump->ended = true;
  pump->ready.cancel();
}

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<Server::State> server, tcp::socket socket, ConnectionSet& set, std::string address)
      : address_(std::move(address)),
        server_(std::move(server)),
        socket_(std::move(socket)),
        buffer_(server_->options.header_limit + server_->options.pipeline_buffer),
        timer_(socket_.get_executor(), kNever),
        set_(set) {
    position_ = set_.connections.insert(set_.connections.end(), this);
  }

  ~Connection() {
    set_.connections.erase(position_);
    server_->connection_closed(address_);
  }

  asio::awaitable<void> run();
  void request_stop();
  // Cancels the handler of the request being answered, if one runs.
  void cancel_request();

 private:
  enum class Phase { idle, busy, streaming, websocket, raw_upgrade, http2, closing };

  void set_deadline(Clock::time_point t) {
    deadline_ = t;
    // The watchdog sleeps until the old deadline; wake it for an earlier one.
    if (t < timer_.expiry()) timer_.cancel();
  }
  void set_timeout(std::chrono::milliseconds d) { set_deadline(Clock::now() + d); }

  static asio::awaitable<void> watchdog(std::shared_ptr<Connection> self) {
    while (!self->finished_) {
      self->timer_.expires_at(self->deadline_);
      co_await self->timer_.async_wait(kUse);
      if (self->finished_) break;
      if (Clock::now() >= self->deadline_) {
        boost::system::error_code ignored;
        self->socket_.close(ignored);
        break;
      }
    }
  }

  asio::awaitable<bool> write_all(std::string_view a, std::string_view b = {}) {
    set_timeout(server_->options.write_timeout);
    std::array<asio::const_buffer, 2> bufs{asio::buffer(a.data(), a.size()), asio::buffer(b.data(), b.size())};
    auto [ec, n] = co_await asio::async_write(socket_, bufs, kUse);
    set_deadline(kNever);
    co_return !ec;
  }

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

  enum class Opening { http1, http2, closed };
  asio::awaitable<Opening> read_opening();
  // Reads a request head: up to the idle timeout for its first bytes, then,
  // when it did not come whole, within the head timeout in all.
  asio::awaitable<boost::system::error_code> read_head(bhttp::request_parser<bhttp::string_body>& parser);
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
  beast::flat_buffer buffer_;
  asio::steady_timer timer_;
  Clock::time_point deadline_ = kNever;
  ConnectionSet& set_;
  std::list<Connection*>::iterator position_;
  Phase phase_ = Phase::idle;
  bool stop_requested_ = false;
  bool finished_ = false;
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

void request_connection_stop(Connection& connection) { connection.request_stop(); }

void cancel_connection_request(Connection& connection) { connection.cancel_request(); }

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
  set_timeout(server_->options.idle_timeout);
  bool started = false;
  while (true) {
    std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    if (seen.size() >= kHttp2Preface.size()) co_return seen.starts_with(kHttp2Preface) ? Opening::http2 : Opening::http1;
    if (!seen.empty() && !kHttp2Preface.starts_with(seen)) co_return Opening::http1;
    if (!seen.empty() && !started) {
      started = true;
      set_timeout(server_->options.head_timeout);
    }
    auto [ec, n] = co_await socket_.async_read_some(buffer_.prepare(4096), kUse);
    if (ec) co_return Opening::closed;
    buffer_.commit(n);
  }
}

asio::awaitable<boost::system::error_code> Connection::read_head(bhttp::request_parser<bhttp::string_body>& parser) {
  bool head_deadline = false;
  if (buffer_.size() == 0) set_timeout(server_->options.idle_timeout);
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
    auto [ec, n] = co_await socket_.async_read_some(
        buffer_.prepare(std::min<std::size_t>(64 * 1024, buffer_.max_size() - buffer_.size())), kUse);
    if (ec == asio::error::eof) {
      co_return parser.got_some() || buffer_.size() != 0 ? bhttp::error::partial_message : bhttp::error::end_of_stream;
    }
    if (ec) co_return ec;
    buffer_.commit(n);
  }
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
  // The socket is the body's while it is read: the peer watch waits.
  body_reading_ = true;
  struct Done {
    Connection& c;
    ~Done() {
      c.body_reading_ = false;
      if (c.handler_) c.handler_->wake.cancel();
    }
  } done{*this};
  const auto start = Clock::now();
  std::uint64_t received = 0;
  while (!parser.is_done()) {
    // No progress for body_timeout, or less than the minimum rate on average
    // since the start: the client is holding the connection, not sending.
    const auto by_rate =
        start + options.body_grace +
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
            static_cast<double>(received) / static_cast<double>(std::max<std::size_t>(options.body_min_rate, 1))));
    set_deadline(std::min(Clock::now() + options.body_timeout, by_rate));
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
  std::string head = build_head(reply, 11, true, Framing::none, 0);
  head.insert(head.size() - 2, "connection: upgrade\r\n");
  if (!(co_await write_all(head))) co_return;
  finished_ = true;
  timer_.cancel();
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
  set_deadline(Clock::now() + kLingerTime);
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
  // let go of its slot.
  asio::co_spawn(ex, run_pump(pump, std::move(body)),
                 asio::bind_cancellation_slot(pump->cancel.slot(), [pump](std::exception_ptr) {}));

  bool ok = true;
  bool watch_peer = true;
  std::uint64_t sent = 0;
  auto last_send = Clock::now();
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
      last_send = Clock::now();
      continue;
    }
    if (pump->ended) break;
    auto wake = keep_alive_every ? last_send + *keep_alive_every : kNever;
    if (keep_alive_every && Clock::now() >= wake) {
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
      last_send = Clock::now();
      continue;
    }
    pump->ready.expires_at(wake);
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

asio::awaitable<void> Connection::run() {
  auto self = shared_from_this();
  asio::co_spawn(socket_.get_executor(), watchdog(self), asio::detached);
  const auto& options = server_->options;
  {
    boost::system::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (!ec) {
      remote_ip_ = ep.address().to_string();
      remote_port_ = ep.port();
    }
    socket_.set_option(tcp::no_delay(true), ec);
  }

  const Opening opening = co_await read_opening();
  if (opening == Opening::closed) {
    finished_ = true;
    timer_.cancel();
    close_now();
    co_return;
  }
  if (opening == Opening::http2) {
    // The HTTP/2 session keeps its own timeouts from here on.
    finished_ = true;
    timer_.cancel();
    phase_ = Phase::http2;
    http2_.stop_requested = stop_requested_;
    std::string received(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    co_await run_http2(server_, std::move(socket_), std::move(received), remote_ip_, remote_port_, http2_);
    co_return;
  }

  while (!stop_requested_ && !server_->stopping.load(std::memory_order_relaxed)) {
    phase_ = Phase::idle;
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
      break;
    }
    phase_ = Phase::busy;
    set_deadline(kNever);

    auto& message = parser.get();
    // HTTP/1.1 names exactly one host; without it the request names no site
    // and the origin and loopback checks would have nothing to go on.
    if (message.version() >= 11 && message.count(bhttp::field::host) != 1) {
      co_await reject(400, "Bad Request");
      break;
    }
    // A request body framed by anything but chunked has no knowable end.
    if (message.count(bhttp::field::transfer_encoding) != 0 && !parser.chunked()) {
      co_await reject(400, "Bad Request");
      break;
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
    if (!answered || body_failed_) break;
    Reply reply = std::move(*answered);
    // Answered without its body (refused from the head, or no route takes
    // it): the connection cannot go on, the body is still on its way.
    if (request.body_deferred() && !request.body_loaded()) body_unread_ = true;
    const bool unread_body = body_unread_;
    bool keep_alive = message.keep_alive() && !unread_body && !stop_requested_;

    if (auto* upgrade = reply.upgrade_body()) {
      if (request.websocket_upgrade_requested && !unread_body && upgrade->session) {
        // The WebSocket keeps its own timeouts from here on.
        finished_ = true;
        timer_.cancel();
        phase_ = Phase::websocket;
        websocket_.stop_requested = stop_requested_;
        co_await run_websocket(std::move(socket_), parser.release(), std::move(reply.headers),
                               std::move(upgrade->session), websocket_);
        co_return;
      }
      if (request.websocket_upgrade_requested && !unread_body && upgrade->raw) {
        co_await run_raw_upgrade(reply, std::move(upgrade->raw));
        break;
      }
      reply = text_reply(400, "Expected a WebSocket upgrade request");
    }

    if (!(co_await write_reply(reply, request, keep_alive))) break;
    if (!keep_alive) {
      // Closing with request bytes still unread would reset the connection
      // and could destroy the reply in flight; only then wait for the client.
      boost::system::error_code ec;
      if (unread_body || buffer_.size() != 0 || socket_.available(ec) != 0) co_await linger_close();
      break;
    }
    body_charge_.release();
  }
  finished_ = true;
  timer_.cancel();
  close_now();
}

asio::awaitable<void> serve_connection(std::shared_ptr<Server::State> server, tcp::socket socket,
                                       std::size_t set_index, std::string address) {
  std::shared_ptr<Connection> connection;
  try {
    connection = std::make_shared<Connection>(server, std::move(socket), *server->sets[set_index], address);
  } catch (...) {
    server->connection_closed(address);
    co_return;
  }
  try {
    co_await connection->run();
  } catch (const std::exception& e) {
    core::DiagLine("http").text("connection failed").kv("error", e.what()).emit();
  }
}

}  // namespace ombrel::http::detail
