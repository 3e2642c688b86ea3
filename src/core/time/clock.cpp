#include "core/time/clock.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <thread>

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

void RealClock::block_until(MonoTime deadline) { std::this_thread::sleep_until(deadline); }

bool RealClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline,
                           const std::function<bool()>& ready) {
  return cv.wait_until(lock, deadline, ready);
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

void ManualClock::block_until(MonoTime deadline) {
  std::unique_lock lock(mutex_);
  if (deadline <= mono_) return;
  const auto entry = blocked_.insert(deadline);
  blocked_wake_.wait(lock, [&] { return mono_ >= deadline; });
  blocked_.erase(entry);
}

bool ManualClock::wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, MonoTime deadline,
                             const std::function<bool()>& ready) {
  if (ready()) return true;
  std::multiset<MonoTime>::iterator entry;
  {
    std::lock_guard own(mutex_);
    if (deadline <= mono_) return false;
    entry = blocked_.insert(deadline);
  }
  // The caller's notify wakes the wait at once; a moved clock is seen at the
  // next short poll, since advance() cannot take the caller's lock.
  bool done = false;
  while (!(done = ready()) && mono_now() < deadline) cv.wait_for(lock, std::chrono::milliseconds(1));
  std::lock_guard own(mutex_);
  blocked_.erase(entry);
  return done;
}

std::size_t ManualClock::advance(Duration d) {
  std::unique_lock lock(mutex_);
  if (d <= Duration::zero()) return 0;
  blocked_wake_.notify_all();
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
  std::size_t n = blocked_.size();
  for (const auto& [deadline, w] : sleepers_) n += detail::is_waiting(*w) ? 1 : 0;
  return n;
}

Clock::MonoTime ManualClock::next_deadline() const {
  std::lock_guard lock(mutex_);
  MonoTime earliest = blocked_.empty() ? MonoTime::max() : *blocked_.begin();
  for (const auto& [deadline, w] : sleepers_) {
    if (detail::is_waiting(*w)) return std::min(deadline, earliest);
  }
  return earliest;
}

}  // namespace ombrel::core
