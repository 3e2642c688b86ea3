#pragma once

// Shared between the server's own sources only (acceptor, connections,
// WebSocket sessions). Pulls in Asio and Beast: never include it elsewhere.

#include "http/server/deadline_wheel.hpp"
#include "http/server/server.hpp"
#include "http/server/slab_pool.hpp"
#include "http/websocket/websocket.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace ombrel::core {
class Runtime;
}

namespace ombrel::http {

namespace detail {

class Connection;

// Bytes of request bodies held in memory by the whole server, against
// ServerOptions::body_budget.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : limit_(limit) {}
  // Takes `n` bytes when there is room; false (nothing taken) otherwise.
  bool take(std::size_t n) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  void give_back(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// One body's share of the budget, given back when it is released or dropped.
class BodyCharge {
 public:
  explicit BodyCharge(BodyBudget& budget) : budget_(&budget) {}
  ~BodyCharge() { release(); }
  BodyCharge(const BodyCharge&) = delete;
  BodyCharge& operator=(const BodyCharge&) = delete;

  // Raises the share to at least `total` bytes (once it holds some, in
  // steps, so a body growing piece by piece does not touch the budget for
  // every piece); false when the budget has no room.
  bool grow(std::size_t total) {
    if (total <= held_) return true;
    constexpr std::size_t kStep = 64 * 1024;
    std::size_t want = total - held_;
    if (held_ != 0 && want < kStep) want = kStep;
    if (!budget_->take(want) && !budget_->take(want = total - held_)) return false;
    held_ += want;
    return true;
  }
  void release() {
    if (held_ != 0) budget_->give_back(held_);
    held_ = 0;
  }
  std::size_t held() const { return held_; }

 private:
  BodyBudget* budget_;
  std::size_t held_ = 0;
};

// One worker's DeadlineWheel and the one timer that drives it, on that
// worker's context and touched only from its thread. The timer is armed for
// the earliest check the wheel may need; a deadline cleared early leaves it
// as it is, and its wake-up then finds nothing to do.
class DeadlineWatch : public std::enable_shared_from_this<DeadlineWatch> {
 public:
  using Time = DeadlineWheel::Time;
  DeadlineWatch(boost::asio::io_context& context, core::Clock& clock);

  void schedule(DeadlineWheel::Entry& entry, Time deadline) {
    const Time check = wheel_.schedule(entry, deadline);
    if (!armed_ || check < armed_at_) arm(check);
  }
  void cancel(DeadlineWheel::Entry& entry) { wheel_.cancel(entry); }

 private:
  void arm(Time at);
  void on_timer();

  DeadlineWheel wheel_;
  core::Clock& clock_;
  boost::asio::steady_timer timer_;
  bool armed_ = false;
  Time armed_at_{};
};

// A connection's place in its worker's set, inside the connection itself.
struct ConnectionLink {
  ConnectionLink* prev = nullptr;
  ConnectionLink* next = nullptr;
};

// The open connections of one worker context, touched only from its thread.
struct ConnectionSet {
  ConnectionSet(boost::asio::io_context& context, core::Clock& clock)
      : deadlines(std::make_shared<DeadlineWatch>(context, clock)), memory(std::make_shared<SlabPool>()) {
    connections.prev = connections.next = &connections;
  }
  ConnectionSet(const ConnectionSet&) = delete;
  ConnectionSet& operator=(const ConnectionSet&) = delete;

  void insert(ConnectionLink& link) {
    link.prev = connections.prev;
    link.next = &connections;
    connections.prev->next = &link;
    connections.prev = &link;
  }
  void erase(ConnectionLink& link) {
    link.prev->next = link.next;
    link.next->prev = link.prev;
    link.prev = link.next = nullptr;
  }
  // `f` may not close a connection there and then.
  template <class F>
  void for_each(F&& f) {
    for (ConnectionLink* link = connections.next; link != &connections;) {
      ConnectionLink* next = link->next;
      f(*link);
      link = next;
    }
  }

  ConnectionLink connections;  // the ring's head, no connection
  // Held by the timer's pending wait as well, weakly, so a wake-up that
  // races the server's end finds nothing rather than a dead watch.
  std::shared_ptr<DeadlineWatch> deadlines;
  // Where the worker's connections and their pending reads live (see
  // SlabPool); each block holds the pool, which outlives the set if it must.
  std::shared_ptr<SlabPool> memory;
};

// Hands back to the system the memory a wave of closing connections leaves
// behind: glibc keeps pages freed inside its heaps for later use, which a
// server past its busiest moment may never have. A wave is at least kWave
// connections closed, down to half of the most that were open since the
// last pass; malloc_trim then gives back every free page, on the blocking
// pool (it walks every heap, locking each arena in turn), one pass at a time
// and again while closes go on during a pass.
class MemoryGiveBack : public std::enable_shared_from_this<MemoryGiveBack> {
 public:
  static constexpr std::size_t kWave = 128;
  // `open`: the connections open now, this one counted in or out.
  void opened(std::size_t open);
  void closed(std::size_t open);

 private:
  void run_passes();

  std::atomic<std::size_t> peak_{0};
  std::atomic<std::size_t> closes_{0};
  std::atomic<bool> running_{false};
};

// What a connection knows about the WebSocket it has handed itself to.
struct WebSocketHook {
  std::shared_ptr<WebSocket::Impl> impl;
  bool stop_requested = false;
};

// Runs the handshake with `request`, then the session; ends with the socket.
boost::asio::awaitable<void> run_websocket(boost::asio::ip::tcp::socket socket,
                                           boost::beast::http::request<boost::beast::http::string_body> request,
                                           Headers reply_headers, WebSocketSession session, WebSocketHook& hook);

// Closes the socket with "going away" as soon as no write is in progress.
void websocket_request_stop(const std::shared_ptr<WebSocket::Impl>& impl);

// Pieces, and bytes, a streamed body may have produced ahead of the peer, per
// stream: a reply body (a large file, say) is read as the client takes it,
// never whole.
inline constexpr std::size_t kStreamQueueLimit = 16;
inline constexpr std::size_t kStreamQueueBytes = 128 * 1024;

// Carries a streamed body from its producer into `queue` for either
// transport; both ends run on the connection's thread. `wake` runs after each
// queued piece; a full queue waits on `space`, which the sender cancels when
// it takes pieces. With `queued_bytes` (which the sender lowers as it takes
// bytes) a queue holding kStreamQueueBytes waits too. Returns when the body
// ends or fails, or once `stop` is set; a failure is logged, never thrown.
boost::asio::awaitable<void> pump_stream_body(StreamBody& body, std::deque<std::string>& queue,
                                              boost::asio::steady_timer& space, const bool& stop,
                                              const std::function<void()>& wake,
                                              std::size_t* queued_bytes = nullptr);

// Asks a connection to finish: see Server::shutdown. Call on its own thread.
void request_connection_stop(ConnectionLink& connection);

// Cancels the handlers a connection runs: see Server::cancel_requests. Call
// on its own thread.
void cancel_connection_request(ConnectionLink& connection);

// Serves a new connection on the socket's own context; returns at once.
// `address` was counted in by Server::State::admit.
void start_connection(std::shared_ptr<Server::State> server, boost::asio::ip::tcp::socket socket,
                      std::size_t set_index, std::string address);

}  // namespace detail

struct Server::State {
  State(core::Runtime& rt, core::Clock& clk, Router router, ServerOptions opts);

  core::Runtime& runtime;
  core::Clock& clock;
  const Router app;
  const ServerOptions options;

  // One per worker context, all on the same listening socket (duplicated
  // descriptors), so accepting is spread over the workers like serving.
  std::vector<std::unique_ptr<boost::asio::ip::tcp::acceptor>> acceptors;
  std::atomic<std::size_t> accept_loops{0};
  std::atomic<std::size_t> next_worker{0};  // round-robin target for new connections
  std::atomic<std::uint16_t> port{0};
  std::atomic<bool> started{false};
  std::atomic<bool> stopping{false};
  std::atomic<bool> accept_done{false};  // every accept loop has ended
  std::atomic<std::size_t> connections{0};
  std::shared_ptr<detail::MemoryGiveBack> memory = std::make_shared<detail::MemoryGiveBack>();
  std::vector<std::unique_ptr<detail::ConnectionSet>> sets;  // one per worker context
  detail::BodyBudget body_budget;

  // Open connections per client address (see ServerOptions). admit counts a
  // new connection in, or refuses it; connection_closed counts it out.
  std::size_t max_connections = 0;
  bool admit(const std::string& address);

  // Accept failures (out of descriptors and the like): the pause before the
  // next attempt grows while they last; the log line is written at most every
  // few seconds, with how many were not written.
  std::atomic<std::int64_t> accept_failure_logged_at{0};
  std::atomic<std::size_t> accept_failures_unlogged{0};

  std::mutex mutex;
  std::condition_variable drained_cv;
  bool drained = false;
  std::vector<std::shared_ptr<boost::asio::steady_timer>> drain_waiters;

  void connection_closed(const std::string& address);
  void check_drained();

  std::mutex address_mutex;
  std::unordered_map<std::string, std::size_t> per_address;  // guarded by address_mutex
};

// Runs a request through the application for either transport. An exception
// that escapes the handler is logged and answered with a plain 500; it never
// reaches the connection.
boost::asio::awaitable<Reply> invoke_application(const Server::State& server, Request& request);

}  // namespace ombrel::http
