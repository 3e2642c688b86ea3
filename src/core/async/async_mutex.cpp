#include "core/async/async_mutex.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

namespace ombrel::core {

boost::asio::awaitable<std::optional<SemaphorePermit>> acquire_within(Semaphore& semaphore, Clock::Duration limit,
                                                                      Clock& clock, std::size_t n) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (auto permit = semaphore.try_acquire(n)) co_return std::move(*permit);
  // The loser is cancelled: a cancelled acquire() leaves the queue, and
  // permits granted in the same instant go back with the loser's result.
  auto outcome = co_await (semaphore.acquire(n) || clock.sleep_for(limit));
  if (auto* permit = std::get_if<0>(&outcome)) co_return std::move(*permit);
  co_return std::nullopt;
}

}  // namespace ombrel::core
