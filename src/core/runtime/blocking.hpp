#pragma once

// The blocking pool: where file I/O, SQLite, child waits, curl and fsync run,
// so that no worker thread ever blocks.

#include "core/async/waiter.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace ombrel::core {

// Threads are started lazily, one per job that finds no idle thread, up to
// `max_threads`; further jobs queue. A thread idle for `keep_alive` retires.
class BlockingPool {
 public:
  static constexpr std::size_t kDefaultMaxThreads = 512;
  static constexpr std::chrono::seconds kDefaultKeepAlive{10};

  explicit BlockingPool(std::size_t max_threads = kDefaultMaxThreads,
                        std::chrono::steady_clock::duration keep_alive = kDefaultKeepAlive);
  // Same as shutdown().
  ~BlockingPool();

  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`. A job must not throw (an escaping exception terminates the
  // process, as on any std::thread); blocking() catches for its callers.
  // Throws std::logic_error after shutdown(), and std::system_error when no
  // thread can be started and none exists to take the job later.
  void submit(std::move_only_function<void()> job);

  // Refuses new jobs, lets the queued ones run, and waits until every thread
  // has ended. Must not be called from a job.
  void shutdown();
  // The same, waiting at most `limit` for the threads to end: false when
  // some job was still running then (new jobs stay refused).
  bool shutdown_within(std::chrono::steady_clock::duration limit);

  std::size_t thread_count() const;
  std::size_t max_threads() const;

 private:
  struct State;
  static void run_worker(const std::shared_ptr<State>& s);
  std::shared_ptr<State> state_;
};

// The process-wide pool (512 threads at most). It is never destroyed, so jobs
// still running at exit cannot touch a dead pool; the entry point calls
// shutdown() when it wants to wait for them.
BlockingPool& default_blocking_pool();

namespace detail {

template <class R>
struct BlockingOutcome {
  std::optional<R> value;
  std::exception_ptr error;
};

template <>
struct BlockingOutcome<void> {
  bool done = false;
  std::exception_ptr error;
};

}  // namespace detail

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor
// with fn's result; an exception thrown by fn is rethrown in the coroutine.
// A fn returning Result<T> is just a value here: its error comes back as the
// Result. `fn` is moved to the pool thread and destroyed there.
//
// If the awaiting coroutine is cancelled (its cancellation slot, e.g. when
// raced against a timeout) it resumes at once with operation_aborted; if its
// io_context is destroyed it is destroyed without resuming. Either way fn
// still runs to completion on the pool and its result is discarded. A
// cancellation emitted under JobsFinishOnCancel (waiter.hpp) waits for fn.
template <class F>
auto blocking(BlockingPool& pool, F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  static_assert(!std::is_reference_v<R>, "blocking() returns values; return a copy or a pointer");
  detail::BlockingOutcome<R> outcome;
  auto park = [&](const detail::WaiterPtr& waiter) {
    pool.submit([waiter, fn = std::move(fn), out = &outcome]() mutable {
      detail::BlockingOutcome<R> result;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          result.done = true;
        } else {
          result.value.emplace(fn());
        }
      } catch (...) {
        result.error = std::current_exception();
      }
      // When the coroutine is gone, `result` (and fn) die here on the pool thread.
      detail::wake_with(waiter, [&] { *out = std::move(result); });
    });
  };
  co_await detail::suspend_for_job_with(park);
  if (outcome.error) std::rethrow_exception(outcome.error);
  if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
}

template <class F>
auto blocking(F fn) -> boost::asio::awaitable<std::invoke_result_t<F&>> {
  return blocking(default_blocking_pool(), std::move(fn));
}

}  // namespace ombrel::core
