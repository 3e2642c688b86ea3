#include "core/runtime/blocking.hpp"
#include "core/error.hpp"
#include "support/async.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace {

namespace asio = boost::asio;
using ombrel::core::blocking;
using ombrel::core::BlockingPool;
using ombrel::test::ContextThread;
using ombrel::test::run_sync;
using namespace std::chrono_literals;

struct Threads {
  std::thread::id before;
  std::thread::id in_job;
  std::thread::id after;
  int value = 0;
};

asio::awaitable<Threads> record_threads(BlockingPool& pool) {
  Threads t;
  t.before = std::this_thread::get_id();
  t.value = co_await blocking(pool, [&t] {
    t.in_job = std::this_thread::get_id();
    return 42;
  });
  t.after = std::this_thread::get_id();
  co_return t;
}

TEST(Blocking, RunsOffTheWorkerAndResumesOnTheAwaitingThread) {
  BlockingPool pool(4);
  ContextThread worker;
  auto f = worker.spawn(record_threads(pool));
  Threads t = ombrel::test::get(f);
  EXPECT_EQ(t.value, 42);
  EXPECT_EQ(t.before, worker.thread_id());
  EXPECT_NE(t.in_job, worker.thread_id());
  EXPECT_EQ(t.after, worker.thread_id());
}

TEST(Blocking, DefaultPoolServesPlainCalls) {
  EXPECT_EQ(run_sync(blocking([] { return std::string("from the default pool"); })), "from the default pool");
  EXPECT_GE(ombrel::core::default_blocking_pool().max_threads(), 512u);
}

TEST(Blocking, FailuresReachTheCoroutine) {
  BlockingPool pool(2);

  // An exception thrown by the job is rethrown in the coroutine, type intact.
  try {
    run_sync(blocking(pool, []() -> int { throw std::system_error(std::make_error_code(std::errc::no_space_on_device)); }));
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_space_on_device);
  }

  // A Result is a value like any other: its error comes back as the Result.
  auto result = run_sync(blocking(pool, []() -> ombrel::core::Result<int> { return ombrel::core::fail("disk full"); }));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "disk full");

  // A void job that throws.
  EXPECT_THROW(run_sync(blocking(pool, [] { throw std::runtime_error("boom"); })), std::runtime_error);

  // Submitting to a pool that was shut down fails in the coroutine, not in the pool.
  BlockingPool closed(1);
  closed.shutdown();
  EXPECT_THROW(run_sync(blocking(closed, [] { return 1; })), std::logic_error);
}

asio::awaitable<void> set_after_yield(std::promise<void>& go) {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  go.set_value();
}

asio::awaitable<bool> wait_for_sibling(BlockingPool& pool, std::promise<void>& go) {
  auto executor = co_await asio::this_coro::executor;
  asio::co_spawn(executor, set_after_yield(go), asio::detached);
  // The job can only finish once the sibling has run on this (single) thread.
  std::shared_future<void> signal = go.get_future().share();
  co_return co_await blocking(pool, [signal] { return signal.wait_for(60s) == std::future_status::ready; });
}

TEST(Blocking, AwaitingDoesNotBlockTheWorker) {
  BlockingPool pool(1);
  std::promise<void> go;
  EXPECT_TRUE(run_sync(wait_for_sibling(pool, go)));
}

// Counts jobs running at once; each waits until released.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int max_running = 0;
  int finished = 0;
  bool open = false;

  void job() {
    std::unique_lock lock(mutex);
    ++running;
    max_running = std::max(max_running, running);
    changed.notify_all();
    changed.wait(lock, [&] { return open; });
    --running;
    ++finished;
  }
  bool wait_running(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 60s, [&] { return running == n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

TEST(BlockingPool, GrowsOnDemandUpToItsLimitAndQueuesTheRest) {
  constexpr int kLimit = 3;
  BlockingPool pool(kLimit);
  EXPECT_EQ(pool.thread_count(), 0u) << "threads start lazily";

  Gate gate;
  for (int i = 0; i < kLimit + 2; ++i) pool.submit([&gate] { gate.job(); });
  ASSERT_TRUE(gate.wait_running(kLimit)) << "the pool did not grow to " << kLimit << " threads";
  EXPECT_EQ(pool.thread_count(), static_cast<std::size_t>(kLimit));
  {
    // Every thread is busy and no more may start: the last two jobs wait.
    std::lock_guard lock(gate.mutex);
    EXPECT_EQ(gate.running, kLimit);
  }

  gate.release();
  pool.shutdown();  // runs the queued jobs, then joins
  EXPECT_EQ(gate.finished, kLimit + 2);
  EXPECT_EQ(gate.max_running, kLimit);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(BlockingPool, ABoundedShutdownSaysWhetherEveryJobEnded) {
  BlockingPool pool(2);
  Gate gate;
  pool.submit([&gate] { gate.job(); });
  ASSERT_TRUE(gate.wait_running(1));
  EXPECT_FALSE(pool.shutdown_within(1ms)) << "a job is still held";
  EXPECT_THROW(pool.submit([] {}), std::logic_error) << "new jobs stay refused";
  gate.release();
  EXPECT_TRUE(pool.shutdown_within(10min));
  EXPECT_EQ(gate.finished, 1);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(BlockingPool, IdleThreadsRetireAndNewWorkStartsThemAgain) {
  BlockingPool pool(4, 1ms);
  EXPECT_EQ(run_sync(blocking(pool, [] { return 1; })), 1);
  // Waits (with a guard) for the idle thread to retire; no duration is asserted.
  for (int i = 0; i < 60'000 && pool.thread_count() != 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(pool.thread_count(), 0u);
  EXPECT_EQ(run_sync(blocking(pool, [] { return 2; })), 2);
}

asio::awaitable<void> await_long_job(BlockingPool& pool, std::shared_ptr<int> keep_alive, std::promise<void>& started,
                                     std::shared_future<void> release) {
  (void)keep_alive;
  co_await blocking(pool, [&started, release] {
    started.set_value();
    release.wait();
    return std::string(4096, 'x');
  });
  ADD_FAILURE() << "resumed after its io_context was destroyed";
}

TEST(Blocking, JobOutlivingTheAwaitingContextIsHarmless) {
  BlockingPool pool(1);
  std::promise<void> started;
  std::promise<void> release;
  auto frame_alive = std::make_shared<int>(0);
  std::weak_ptr<int> watch = frame_alive;
  {
    asio::io_context io;
    asio::co_spawn(io, await_long_job(pool, std::move(frame_alive), started, release.get_future().share()),
                   asio::detached);
    ombrel::test::poll(io);
    started.get_future().wait();
    EXPECT_FALSE(watch.expired());
  }
  // The context's destruction destroyed the parked coroutine without resuming it.
  EXPECT_TRUE(watch.expired());
  release.set_value();
  pool.shutdown();  // the job finishes and its result is dropped
}

}  // namespace

// A cancellation that reaches a job's wait: at once by default (a race
// against a deadline), after the job's end under JobsFinishOnCancel, since
// the job may use the waiting frame. Either way the coroutine ends cancelled.
TEST(Blocking, CancellationUnderJobsFinishOnCancelWaitsForTheJob) {
  for (const bool jobs_finish : {false, true}) {
    SCOPED_TRACE(jobs_finish ? "jobs finish" : "plain");
    BlockingPool pool(2);
    asio::io_context io;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto job_ended = std::make_shared<std::atomic<bool>>(false);
    bool resumed = false;
    bool aborted = false;
    asio::cancellation_signal cancel;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          try {
            co_await blocking(pool, [released, job_ended] {
              released.wait();
              *job_ended = true;
            });
            resumed = true;
            EXPECT_TRUE(job_ended->load());
            // The next wait meets the cancellation.
            asio::steady_timer later(co_await asio::this_coro::executor, std::chrono::hours(1));
            co_await later.async_wait(asio::use_awaitable);
          } catch (const boost::system::system_error& e) {
            aborted = e.code() == asio::error::operation_aborted;
          }
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    io.poll();  // parks on the job
    // Emitted on the coroutine's own thread, where co_spawn passes it on at
    // once (from elsewhere it would be posted, past the guard's life).
    asio::post(io, [&] {
      std::optional<ombrel::core::JobsFinishOnCancel> guard;
      if (jobs_finish) guard.emplace();
      cancel.emit(asio::cancellation_type::terminal);
    });
    io.poll();
    EXPECT_EQ(aborted, !jobs_finish) << "how the wait met the cancellation";
    release.set_value();
    while (!aborted) io.run_one();
    EXPECT_EQ(resumed, jobs_finish);
    pool.shutdown();
  }
}
