#include "core/async/rw_lock.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

namespace ombrel::core {

RwLock::ReadGuard& RwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void RwLock::ReadGuard::unlock() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->release_read();
}

RwLock::WriteGuard& RwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    unlock();
    lock_ = std::exchange(other.lock_, nullptr);
  }
  return *this;
}

void RwLock::WriteGuard::unlock() {
  if (lock_ != nullptr) std::exchange(lock_, nullptr)->release_write();
}

RwLock::~RwLock() {
  std::lock_guard lock(mutex_);
  for (auto& p : queue_) detail::drop(*p.waiter);
}

void RwLock::grant_locked() {
  while (!queue_.empty() && !writer_) {
    Pending& head = queue_.front();
    if (!detail::is_waiting(*head.waiter)) {
      queue_.pop_front();
      continue;
    }
    if (head.write_slot != nullptr) {
      if (readers_ != 0) return;
      if (detail::wake_with(head.waiter, [&] { *head.write_slot = WriteGuard(this); })) granted_write_locked();
    } else {
      // Consecutive readers at the head all get in.
      if (detail::wake_with(head.waiter, [&] { *head.read_slot = ReadGuard(this); })) ++readers_;
    }
    queue_.pop_front();
  }
}

void RwLock::granted_write_locked() {
  writer_ = true;
  writes_.fetch_add(1, std::memory_order_release);
}

void RwLock::release_read() {
  std::lock_guard lock(mutex_);
  if (--readers_ == 0) grant_locked();
}

void RwLock::release_write() {
  std::lock_guard lock(mutex_);
  writer_ = false;
  grant_locked();
}

std::optional<RwLock::ReadGuard> RwLock::try_read() {
  std::lock_guard lock(mutex_);
  grant_locked();
  if (!can_read_locked()) return std::nullopt;
  ++readers_;
  return ReadGuard(this);
}

std::optional<RwLock::WriteGuard> RwLock::try_write() {
  std::lock_guard lock(mutex_);
  grant_locked();
  if (!can_write_locked()) return std::nullopt;
  granted_write_locked();
  return WriteGuard(this);
}

boost::asio::awaitable<RwLock::ReadGuard> RwLock::read() {
  if (auto guard = try_read()) co_return std::move(*guard);
  ReadGuard slot;
  auto park = [&](const detail::WaiterPtr& w) {
    std::lock_guard lock(mutex_);
    grant_locked();
    if (can_read_locked()) {
      if (detail::wake_with(w, [&] { slot = ReadGuard(this); })) ++readers_;
      return;
    }
    detail::prune_dead(queue_, queue_sweep_, [](Pending& p) -> detail::Waiter& { return *p.waiter; });
    queue_.push_back(Pending{w, &slot, nullptr});
  };
  try {
    co_await detail::suspend_with(park);
  } catch (...) {
    // Cancelled: readers queued behind a cancelled writer may get in now.
    std::lock_guard lock(mutex_);
    grant_locked();
    throw;
  }
  co_return std::move(slot);
}

boost::asio::awaitable<RwLock::WriteGuard> RwLock::write() {
  if (auto guard = try_write()) co_return std::move(*guard);
  WriteGuard slot;
  auto park = [&](const detail::WaiterPtr& w) {
    std::lock_guard lock(mutex_);
    grant_locked();
    if (can_write_locked()) {
      if (detail::wake_with(w, [&] { slot = WriteGuard(this); })) granted_write_locked();
      return;
    }
    detail::prune_dead(queue_, queue_sweep_, [](Pending& p) -> detail::Waiter& { return *p.waiter; });
    queue_.push_back(Pending{w, nullptr, &slot});
  };
  try {
    co_await detail::suspend_with(park);
  } catch (...) {
    std::lock_guard lock(mutex_);
    grant_locked();
    throw;
  }
  co_return std::move(slot);
}

boost::asio::awaitable<std::optional<RwLock::WriteGuard>> RwLock::write_within(Clock::Duration limit,
                                                                               Clock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (auto guard = try_write()) co_return std::move(*guard);
  // The loser is cancelled: a cancelled write() leaves the queue and passes
  // the lock on (see write()), and a guard granted in the same instant is
  // released with the loser's result.
  auto outcome = co_await (write() || clock.sleep_for(limit));
  if (auto* guard = std::get_if<0>(&outcome)) co_return std::move(*guard);
  co_return std::nullopt;
}

}  // namespace ombrel::core
