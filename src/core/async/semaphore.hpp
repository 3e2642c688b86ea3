#pragma once

#include "core/async/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace ombrel::core {

class Semaphore;

// Holds permits of a Semaphore and gives them back when destroyed.
class SemaphorePermit {
 public:
  SemaphorePermit() = default;
  SemaphorePermit(SemaphorePermit&& other) noexcept;
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  ~SemaphorePermit();

  // Gives the permits back now.
  void release();
  std::size_t count() const { return count_; }
  explicit operator bool() const { return semaphore_ != nullptr; }

 private:
  friend class Semaphore;
  SemaphorePermit(Semaphore* s, std::size_t n) : semaphore_(s), count_(n) {}

  Semaphore* semaphore_ = nullptr;
  std::size_t count_ = 0;
};

// Counting semaphore. Waiters are served strictly in arrival order: a waiter
// asking for more permits than are free holds back those behind it, so large
// requests are not starved by small ones.
class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  // Coroutines still parked are destroyed without resuming (waiter.hpp).
  // Permits must not outlive the semaphore.
  ~Semaphore();

  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits for `n` permits (n >= 1).
  boost::asio::awaitable<SemaphorePermit> acquire(std::size_t n = 1);

  // The permits if they are free now and nobody is waiting ahead.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);

  // Adds permits without a SemaphorePermit having held them (for example to
  // raise the limit).
  void release(std::size_t n = 1);

  std::size_t available() const;

 private:
  struct Pending {
    detail::WaiterPtr waiter;
    std::size_t count;
    SemaphorePermit* slot;  // lives in the waiting acquire()'s frame
  };

  // Hands free permits to the waiters at the head of the queue, skipping
  // those that stopped waiting.
  void grant_locked();

  mutable std::mutex mutex_;
  std::size_t permits_;
  std::deque<Pending> waiters_;
  std::size_t waiters_sweep_ = 16;
};

}  // namespace ombrel::core
