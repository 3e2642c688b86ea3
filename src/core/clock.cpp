#include "core/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>


namespace ombrel::core {

namespace asio = boost::asio;

Clock::WallTime RealClock::wall_now() const { return std::chrono::system_clock::now(); }

Clock::MonoTime RealClock::mono_now() const { return std::chrono::steady_clock::now(); }

asio::awaitable<void> RealClock::sleep_until(MonoTime deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

// A deadline wait turns off, for its own length, the coroutine thread's habit
// of throwing at a co_await once cancelled, and puts it back before it
// returns. (Inline in each wait: a helper coroutine would be one more frame
// per race, and co_awaiting it would itself throw when already cancelled.)
asio::awaitable<Clock::Waited> RealClock::wait_deadline(MonoTime deadline) {
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  if (throwing) co_await asio::this_coro::throw_if_cancelled(false);
  Waited waited = Waited::cancelled;
  if ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (!ec) waited = Waited::reached;
  }
  if (throwing) co_await asio::this_coro::throw_if_cancelled(true);
  co_return waited;
}

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

ManualClock::ManualClock(WallTime wall_start)
    : wall_(wall_start), mono_(MonoTime(std::chrono::hours(24 * 365))) {}

ManualClock::~ManualClock() {
  std::lock_guard lock(mutex_);
  for (auto& [deadline, w] : sleepers_) detail::drop(*w);
}

Clock::WallTime ManualClock::wall_now() const {
  std::lock_guard lock(mutex_);
  return wall_;
}

Clock::MonoTime ManualClock::mono_now() const {
  std::lock_guard lock(mutex_);
  return mono_;
}

void ManualClock::park_sleeper(MonoTime deadline, const detail::WaiterPtr& w) {
  std::lock_guard lock(mutex_);
  if (deadline <= mono_) {
    detail::wake(w);
    return;
  }
  detail::prune_dead(sleepers_, sleepers_sweep_, [](auto& entry) -> detail::Waiter& { return *entry.second; });
  sleepers_.emplace(deadline, w);
}

asio::awaitable<void> ManualClock::sleep_until(MonoTime deadline) {
  if (deadline <= mono_now()) co_return;
  auto park = [&](const detail::WaiterPtr& w) { park_sleeper(deadline, w); };
  co_await detail::suspend_with(park);
}

asio::awaitable<Clock::Waited> ManualClock::wait_deadline(MonoTime deadline) {
  if (deadline <= mono_now()) co_return Waited::reached;
  const bool throwing = co_await asio::this_coro::throw_if_cancelled();
  if (throwing) co_await asio::this_coro::throw_if_cancelled(false);
  Waited waited = Waited::cancelled;
  if ((co_await asio::this_coro::cancellation_state).cancelled() == asio::cancellation_type::none) {
    auto park = [&](const detail::WaiterPtr& w) { park_sleeper(deadline, w); };
    if (co_await detail::suspend_quietly_with(park)) waited = Waited::reached;
  }
  if (throwing) co_await asio::this_coro::throw_if_cancelled(true);
  co_return waited;
}

std::size_t ManualClock::advance(Duration d) {
  std::lock_guard lock(mutex_);
  if (d <= Duration::zero()) return 0;
  mono_ += d;
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
  std::size_t woken = 0;
  auto due_end = sleepers_.upper_bound(mono_);
  // Posted in deadline order: sleepers on the same io_context run in that order.
  for (auto it = sleepers_.begin(); it != due_end; ++it) {
    if (detail::wake(it->second)) ++woken;
  }
  sleepers_.erase(sleepers_.begin(), due_end);
  return woken;
}

void ManualClock::set_wall(WallTime t) {
  std::lock_guard lock(mutex_);
  wall_ = t;
}

std::size_t ManualClock::sleeper_count() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [deadline, w] : sleepers_) n += detail::is_waiting(*w) ? 1 : 0;
  return n;
}

Clock::MonoTime ManualClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  for (const auto& [deadline, w] : sleepers_) {
    if (detail::is_waiting(*w)) return deadline;
  }
  return MonoTime::max();
}

}  // namespace ombrel::core
