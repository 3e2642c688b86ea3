#include "core/clock.hpp"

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

asio::awaitable<void> ManualClock::sleep_until(MonoTime deadline) {
  auto park = [&](const detail::WaiterPtr& w) {
    std::lock_guard lock(mutex_);
    if (deadline <= mono_) {
      detail::wake(w);
      return;
    }
    detail::prune_dead(sleepers_, sleepers_sweep_, [](auto& entry) -> detail::Waiter& { return *entry.second; });
    sleepers_.emplace(deadline, w);
  };
  {
    std::lock_guard lock(mutex_);
    if (deadline <= mono_) co_return;
  }
  co_await detail::suspend_with(park);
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
