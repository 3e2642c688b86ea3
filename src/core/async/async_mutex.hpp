#pragma once

// Timed waits on a Semaphore, and the asynchronous mutex built on one.

#include "core/time/clock.hpp"
#include "core/async/semaphore.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <optional>

namespace ombrel::core {

// Waits for `n` permits of `semaphore` for at most `limit` on `clock`;
// nothing when the time ran out first (the waiter leaves the queue, so those
// behind it move up).
boost::asio::awaitable<std::optional<SemaphorePermit>> acquire_within(Semaphore& semaphore, Clock::Duration limit,
                                                                      Clock& clock, std::size_t n = 1);

// A mutual-exclusion lock that coroutines await, held by its guard: one
// permit of a Semaphore, so waiters are served in arrival order.
class AsyncMutex {
 public:
  using Guard = SemaphorePermit;

  AsyncMutex() : permit_(1) {}

  boost::asio::awaitable<Guard> lock() { return permit_.acquire(1); }
  std::optional<Guard> try_lock() { return permit_.try_acquire(1); }
  boost::asio::awaitable<std::optional<Guard>> lock_within(Clock::Duration limit, Clock& clock) {
    return acquire_within(permit_, limit, clock, 1);
  }

 private:
  Semaphore permit_;
};

}  // namespace ombrel::core
