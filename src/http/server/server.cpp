#include "http/server/server.hpp"

#include "core/time/backoff.hpp"
#include "core/runtime/blocking.hpp"
#include "core/diag.hpp"
#include "core/runtime/runtime.hpp"
#include "http/server/server_internal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

namespace ombrel::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds kAcceptLogInterval{10};

void log_accept_failure(Server::State& st, const std::string& error) {
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(st.clock.mono_now().time_since_epoch()).count();
  std::int64_t last = st.accept_failure_logged_at.load(std::memory_order_relaxed);
  if (last != 0 && now - last < kAcceptLogInterval.count()) {
    st.accept_failures_unlogged.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  if (!st.accept_failure_logged_at.compare_exchange_strong(last, now)) {
    st.accept_failures_unlogged.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  core::DiagLine("http")
      .text("accept failed")
      .kv("error", error)
      .kv("not_logged_since_last", st.accept_failures_unlogged.exchange(0, std::memory_order_relaxed))
      .emit();
}

std::size_t default_max_connections() {
  struct rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 16384;
  return std::max<std::size_t>(16, static_cast<std::size_t>(limit.rlim_cur) / 4 * 3);
}

// Every worker accepts, so a burst of new connections is taken in parallel,
// but each connection is handed to the next worker in turn: keep-alive
// connections opened together (a browser, a load test) end up spread evenly
// instead of on whichever worker woke first. A connection never changes
// threads after that.
asio::awaitable<void> accept_loop(std::shared_ptr<Server::State> st, std::size_t index) {
  auto& acceptor = *st->acceptors[index];
  core::AcceptBackoff backoff;
  while (!st->stopping.load()) {
    std::size_t target = st->next_worker.fetch_add(1, std::memory_order_relaxed) % st->sets.size();
    auto [ec, socket] = co_await acceptor.async_accept(st->runtime.context(target), kUse);
    if (st->stopping.load()) break;
    if (ec) {
      if (ec == asio::error::operation_aborted) break;
      // Another worker took the connection first; wait for the next one.
      if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
      // Out of descriptors and the like: the listener stays. The waiting
      // connection keeps the listener readable, so without a growing pause
      // this loop would spin; without a bound on the log, fill the disk.
      log_accept_failure(*st, ec.message());
      co_await st->clock.wait_deadline(st->clock.mono_now() + backoff.next());
      continue;
    }
    backoff.reset();
    boost::system::error_code ep_ec;
    const auto endpoint = socket.remote_endpoint(ep_ec);
    std::string address = ep_ec ? std::string() : endpoint.address().to_string();
    if (!st->admit(address)) {
      // Over a connection cap: closed before anything is read.
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    detail::start_connection(st, std::move(socket), target, std::move(address));
  }
  boost::system::error_code ignored;
  acceptor.close(ignored);
  if (st->accept_loops.fetch_sub(1) == 1) {
    st->accept_done.store(true);
    st->check_drained();
  }
}

}  // namespace

Server::State::State(core::Runtime& rt, core::Clock& clk, Router router, ServerOptions opts)
    : runtime(rt),
      clock(clk),
      app(std::move(router)),
      options(opts),
      body_budget(opts.body_budget),
      max_connections(opts.max_connections != 0 ? opts.max_connections : default_max_connections()) {
  for (std::size_t i = 0; i < runtime.size(); ++i) {
    sets.push_back(std::make_unique<detail::ConnectionSet>(runtime.context(i), clock));
  }
}

namespace detail {

DeadlineWatch::DeadlineWatch(asio::io_context& context, core::Clock& clock) : clock_(clock), timer_(context) {}

void MemoryGiveBack::opened(std::size_t open) {
  std::size_t peak = peak_.load(std::memory_order_relaxed);
  while (open > peak && !peak_.compare_exchange_weak(peak, open, std::memory_order_relaxed)) {
  }
}

void MemoryGiveBack::closed(std::size_t open) {
  closes_.fetch_add(1, std::memory_order_relaxed);
  const std::size_t peak = peak_.load(std::memory_order_relaxed);
  if (peak < open + kWave || open > peak / 2 || running_.load(std::memory_order_relaxed)) return;
  if (running_.exchange(true)) return;
  // The next wave is counted from here.
  peak_.store(open, std::memory_order_relaxed);
  try {
    core::default_blocking_pool().submit([self = shared_from_this()] { self->run_passes(); });
  } catch (const std::exception&) {
    // The pool is shutting down, or out of threads: the memory stays.
    running_.store(false);
  }
}

void MemoryGiveBack::run_passes() {
  constexpr int kPasses = 4;
  constexpr std::size_t kClosesDuringPass = 32;
  for (int pass = 0; pass < kPasses; ++pass) {
    const std::size_t before = closes_.load(std::memory_order_relaxed);
    ::malloc_trim(0);
    if (closes_.load(std::memory_order_relaxed) - before < kClosesDuringPass) break;
  }
  running_.store(false);
}

void DeadlineWatch::arm(Time at) {
  armed_ = true;
  armed_at_ = at;
  // The timer waits in real time for what is left on the clock's scale.
  timer_.expires_after(std::max(at - clock_.mono_now(), DeadlineWheel::Duration::zero()));
  timer_.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
    // Cancelled: armed again since, or the watch is going away.
    if (ec) return;
    if (auto self = weak.lock()) self->on_timer();
  });
}

void DeadlineWatch::on_timer() {
  armed_ = false;
  wheel_.expire(clock_.mono_now());
  if (auto next = wheel_.next_check()) arm(*next);
}

}  // namespace detail

bool Server::State::admit(const std::string& address) {
  std::lock_guard lock(address_mutex);
  if (connections.load() >= max_connections) return false;
  std::size_t& count = per_address[address];
  if (count >= options.max_connections_per_address) {
    if (count == 0) per_address.erase(address);
    return false;
  }
  ++count;
  memory->opened(connections.fetch_add(1) + 1);
  return true;
}

void Server::State::connection_closed(const std::string& address) {
  {
    std::lock_guard lock(address_mutex);
    if (auto it = per_address.find(address); it != per_address.end() && --it->second == 0) per_address.erase(it);
  }
  const std::size_t open = connections.fetch_sub(1) - 1;
  memory->closed(open);
  if (open == 0) check_drained();
}

ServerOptions ServerOptions::scaled(double scale) const {
  ServerOptions out = *this;
  auto scale_one = [scale](std::chrono::milliseconds& d) {
    d = std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(d.count()) * scale));
    if (d.count() < 1) d = std::chrono::milliseconds(1);
  };
  for (auto* d : {&out.idle_timeout, &out.head_timeout, &out.body_timeout, &out.body_grace, &out.write_timeout}) {
    scale_one(*d);
  }
  return out;
}

void Server::State::check_drained() {
  if (!stopping.load() || !accept_done.load() || connections.load() != 0) return;
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  {
    std::lock_guard lock(mutex);
    if (drained) return;
    drained = true;
    waiters.swap(drain_waiters);
  }
  drained_cv.notify_all();
  for (auto& t : waiters) asio::post(t->get_executor(), [t] { t->cancel(); });
}

Server::Server(core::Runtime& runtime, core::Clock& clock, Router application, ServerOptions options)
    : state_(std::make_shared<State>(runtime, clock, std::move(application), options)) {}

Server::~Server() { shutdown(); }

core::Result<void> Server::listen(const std::string& host, std::uint16_t port) {
  auto& st = *state_;
  if (!st.acceptors.empty()) return core::fail("the server is already listening");
  auto& io = st.runtime.context(0);
  tcp::resolver resolver(io);
  boost::system::error_code ec;
  auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return core::fail(host + ":" + std::to_string(port) + ": " + ec.message());
  std::string last_error = "could not resolve to any address";
  int last_errno = 0;
  for (const auto& entry : results) {
    auto acceptor = std::make_unique<tcp::acceptor>(io);
    auto endpoint = entry.endpoint();
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(st.options.backlog, ec);
    tcp::endpoint local;
    if (!ec) local = acceptor->local_endpoint(ec);
    if (ec) {
      last_error = ec.message();
      last_errno = ec.category() == boost::system::system_category() ? ec.value() : 0;
      continue;
    }
    std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
    acceptors.push_back(std::move(acceptor));
    for (std::size_t i = 1; i < st.runtime.size(); ++i) {
      int fd = ::dup(acceptors.front()->native_handle());
      if (fd < 0) {
        const int err = errno;
        return core::fail_errno(host + ":" + std::to_string(port) + ": " + std::strerror(err), err);
      }
      auto extra = std::make_unique<tcp::acceptor>(st.runtime.context(i));
      extra->assign(endpoint.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        return core::fail(host + ":" + std::to_string(port) + ": " + ec.message());
      }
      acceptors.push_back(std::move(extra));
    }
    st.port.store(local.port());
    st.acceptors = std::move(acceptors);
    return {};
  }
  std::string message = host + ":" + std::to_string(port) + ": " + last_error;
  if (last_errno != 0) return core::fail_errno(std::move(message), last_errno);
  return core::fail(std::move(message), core::ErrorCode::unavailable);
}

std::uint16_t Server::port() const { return state_->port.load(); }

void Server::start() {
  auto& st = *state_;
  if (st.acceptors.empty() || st.stopping.load() || st.started.exchange(true)) return;
  st.accept_loops.store(st.acceptors.size());
  for (std::size_t i = 0; i < st.acceptors.size(); ++i) {
    asio::co_spawn(st.runtime.context(i), accept_loop(state_, i), asio::detached);
  }
}

void Server::shutdown() {
  auto st = state_;
  if (st->stopping.exchange(true)) return;
  if (!st->started.load()) {
    st->accept_done.store(true);
    st->check_drained();
    return;
  }
  for (std::size_t i = 0; i < st->sets.size(); ++i) {
    asio::post(st->runtime.context(i), [st, i] {
      // Each acceptor belongs to its context; cancelling there ends its loop.
      boost::system::error_code ignored;
      st->acceptors[i]->cancel(ignored);
      // request_stop never destroys a connection synchronously.
      st->sets[i]->for_each([](detail::ConnectionLink& c) { detail::request_connection_stop(c); });
    });
  }
}

void Server::cancel_requests() {
  auto st = state_;
  for (std::size_t i = 0; i < st->sets.size(); ++i) {
    asio::post(st->runtime.context(i), [st, i] {
      st->sets[i]->for_each([](detail::ConnectionLink& c) { detail::cancel_connection_request(c); });
    });
  }
}

bool Server::wait_for(std::chrono::steady_clock::duration limit) {
  std::unique_lock lock(state_->mutex);
  core::Clock& clock = state_->clock;
  return clock.wait_until(state_->drained_cv, lock, clock.mono_now() + limit, [&] { return state_->drained; });
}

bool Server::drained() const {
  std::lock_guard lock(state_->mutex);
  return state_->drained;
}

void Server::wait() {
  std::unique_lock lock(state_->mutex);
  state_->drained_cv.wait(lock, [&] { return state_->drained; });
}

asio::awaitable<void> Server::async_wait() {
  auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                    asio::steady_timer::time_point::max());
  {
    std::lock_guard lock(state_->mutex);
    if (state_->drained) co_return;
    state_->drain_waiters.push_back(timer);
  }
  co_await timer->async_wait(kUse);
}

std::size_t Server::connection_count() const { return state_->connections.load(); }

boost::asio::awaitable<Reply> invoke_application(const Server::State& server, Request& request) {
  std::string failure;
  try {
    co_return co_await server.app.handle(request);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
    // Cancelled on purpose: its client went away, or the server is stopping.
    co_return text_reply(503, "Service Unavailable");
  }
  core::DiagLine("http")
      .text("handler failed")
      .kv("method", request.method)
      .kv("path", request.path())
      .kv("error", failure)
      .emit();
  co_return text_reply(500, "Internal Server Error");
}

}  // namespace ombrel::http
