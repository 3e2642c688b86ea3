#include "core/time/clock.hpp"
#include "support/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ombrel::core::Clock;
using ombrel::core::ManualClock;
using ombrel::test::ContextThread;
using ombrel::test::get;
using ombrel::test::run_sync;

struct Wake {
  std::string name;
  Clock::MonoTime at;
  friend bool operator==(const Wake&, const Wake&) = default;
};

asio::awaitable<void> nap(ManualClock& clock, Clock::Duration d, std::string name, std::vector<Wake>& log) {
  co_await clock.sleep_for(d);
  log.push_back({std::move(name), clock.mono_now()});
}

TEST(ManualClock, AdvancingWakesDueSleepersInDeadlineOrder) {
  asio::io_context io;
  ManualClock clock;
  const auto t0 = clock.mono_now();
  const auto wall0 = clock.wall_now();
  std::vector<Wake> log;
  asio::co_spawn(io, nap(clock, 30s, "a", log), asio::detached);
  asio::co_spawn(io, nap(clock, 10s, "b", log), asio::detached);
  asio::co_spawn(io, nap(clock, 20s, "c", log), asio::detached);
  asio::co_spawn(io, nap(clock, 10s, "d", log), asio::detached);
  ombrel::test::poll(io);
  EXPECT_EQ(clock.sleeper_count(), 4u);
  EXPECT_EQ(clock.next_deadline(), t0 + 10s);
  EXPECT_TRUE(log.empty());

  EXPECT_EQ(clock.advance(9s), 0u);
  ombrel::test::poll(io);
  EXPECT_TRUE(log.empty()) << "woken before its deadline";

  // Past two deadlines at once: earliest first, equal deadlines in the order
  // they went to sleep.
  EXPECT_EQ(clock.advance(12s), 3u);
  ombrel::test::poll(io);
  EXPECT_EQ(log, (std::vector<Wake>{{"b", t0 + 21s}, {"d", t0 + 21s}, {"c", t0 + 21s}}));
  EXPECT_EQ(clock.sleeper_count(), 1u);

  clock.advance(9s);
  ombrel::test::poll(io);
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log.back(), (Wake{"a", t0 + 30s}));
  EXPECT_EQ(clock.wall_now() - wall0, 30s) << "wall time moves with monotonic time";
  EXPECT_EQ(clock.next_deadline(), Clock::MonoTime::max());
}

TEST(ManualClock, PastDeadlinesAndWallJumps) {
  ManualClock clock;
  // Due already: completes without anyone advancing the clock.
  run_sync(clock.sleep_for(0s));
  run_sync(clock.sleep_until(clock.mono_now() - 1h));
  EXPECT_EQ(clock.sleeper_count(), 0u);

  // Setting the wall clock back wakes nobody and leaves monotonic time alone.
  asio::io_context io;
  std::vector<Wake> log;
  asio::co_spawn(io, nap(clock, 5s, "x", log), asio::detached);
  ombrel::test::poll(io);
  const auto mono = clock.mono_now();
  clock.set_wall(Clock::WallTime(std::chrono::seconds(0)));
  EXPECT_EQ(clock.wall_now(), Clock::WallTime(std::chrono::seconds(0)));
  EXPECT_EQ(clock.mono_now(), mono);
  EXPECT_EQ(clock.advance(-10s), 0u);
  ombrel::test::poll(io);
  EXPECT_TRUE(log.empty());
  clock.advance(5s);
  ombrel::test::poll(io);
  EXPECT_EQ(log.size(), 1u);
}

asio::awaitable<std::thread::id> sleep_and_report(Clock& clock, Clock::Duration d) {
  co_await clock.sleep_for(d);
  co_return std::this_thread::get_id();
}

TEST(ManualClock, SleeperOnAnotherThreadResumesThere) {
  ContextThread worker;
  ManualClock clock;
  auto f = worker.spawn(sleep_and_report(clock, 1min));
  worker.call([] {});
  EXPECT_EQ(clock.sleeper_count(), 1u);
  clock.advance(1min);
  EXPECT_EQ(get(f), worker.thread_id());
}

asio::awaitable<void> sleep_holding(ManualClock& clock, std::shared_ptr<int> keep_alive) {
  (void)keep_alive;
  co_await clock.sleep_for(1h);
  ADD_FAILURE() << "resumed after the clock was destroyed";
}

TEST(ManualClock, DestroyedClockDropsItsSleepers) {
  asio::io_context io;
  auto keep = std::make_shared<int>(0);
  std::weak_ptr<int> watch = keep;
  {
    ManualClock clock;
    asio::co_spawn(io, sleep_holding(clock, std::move(keep)), asio::detached);
    ombrel::test::poll(io);
  }
  ombrel::test::poll(io);
  EXPECT_TRUE(watch.expired());
}

// What a deadline wait gave, and whether the coroutine, once cancelled, still
// throws at its next co_await as it did before the wait.
struct DeadlineReport {
  bool done = false;
  Clock::Waited waited = Clock::Waited::reached;
  bool next_await_threw = false;
};

asio::awaitable<void> wait_deadline_then_await(Clock& clock, Clock::MonoTime deadline, bool cancelled_first,
                                               DeadlineReport& r) {
  if (cancelled_first) {
    // Cancelled before the wait starts, with the coroutine's throwing turned
    // off as some callers do.
    co_await asio::this_coro::throw_if_cancelled(false);
    asio::steady_timer parked(co_await asio::this_coro::executor, std::chrono::hours(24));
    co_await parked.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  r.waited = co_await clock.wait_deadline(deadline);
  try {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    r.next_await_threw = e.code() == asio::error::operation_aborted;
  }
  r.done = true;
}

void start_deadline_wait(asio::io_context& io, Clock& clock, Clock::MonoTime deadline, bool cancelled_first,
                         asio::cancellation_signal& signal, DeadlineReport& r) {
  asio::co_spawn(io, wait_deadline_then_await(clock, deadline, cancelled_first, r),
                 asio::bind_cancellation_slot(signal.slot(), asio::detached));
}

TEST(ClockDeadlineWait, ReachedOrCancelledWithoutThrowing) {
  ManualClock manual;
  for (Clock* clock : {static_cast<Clock*>(&manual), &ombrel::core::real_clock()}) {
    SCOPED_TRACE(clock == &manual ? "manual clock" : "real clock");
    asio::io_context io;
    asio::cancellation_signal signal;

    // Due already: reached at once, even on the real clock.
    DeadlineReport due;
    start_deadline_wait(io, *clock, clock->mono_now() - 1s, false, signal, due);
    ombrel::test::poll(io);
    ASSERT_TRUE(due.done);
    EXPECT_EQ(due.waited, Clock::Waited::reached);

    // Cancelled while waiting: a value, and the coroutine's next co_await
    // throws as it would have.
    DeadlineReport waiting;
    start_deadline_wait(io, *clock, clock->mono_now() + 1h, false, signal, waiting);
    ombrel::test::poll(io);
    EXPECT_FALSE(waiting.done);
    signal.emit(asio::cancellation_type::terminal);
    ombrel::test::poll(io);
    ASSERT_TRUE(waiting.done);
    EXPECT_EQ(waiting.waited, Clock::Waited::cancelled);
    EXPECT_TRUE(waiting.next_await_threw);

    // Cancelled before it began: over at once, the caller's setting kept.
    asio::cancellation_signal early_signal;
    DeadlineReport early;
    start_deadline_wait(io, *clock, clock->mono_now() + 1h, true, early_signal, early);
    ombrel::test::poll(io);
    early_signal.emit(asio::cancellation_type::terminal);
    ombrel::test::poll(io);
    ASSERT_TRUE(early.done);
    EXPECT_EQ(early.waited, Clock::Waited::cancelled);
    EXPECT_FALSE(early.next_await_threw);
  }
  EXPECT_EQ(manual.sleeper_count(), 0u);

  // On the manual clock, reached once time is moved past the deadline.
  asio::io_context io;
  asio::cancellation_signal signal;
  DeadlineReport later;
  start_deadline_wait(io, manual, manual.mono_now() + 10s, false, signal, later);
  ombrel::test::poll(io);
  EXPECT_EQ(manual.sleeper_count(), 1u);
  manual.advance(10s);
  ombrel::test::poll(io);
  ASSERT_TRUE(later.done);
  EXPECT_EQ(later.waited, Clock::Waited::reached);
  EXPECT_FALSE(later.next_await_threw);
}

TEST(RealClock, SleepsOnTheCallersContext) {
  Clock& clock = ombrel::core::real_clock();
  const auto before = clock.mono_now();
  EXPECT_EQ(run_sync(sleep_and_report(clock, 1ms)), std::this_thread::get_id());
  EXPECT_GE(clock.mono_now(), before + 1ms);
}

}  // namespace

namespace {

// Polls `done` with a generous deadline: the blocked thread is on its own.
template <class Pred>
bool within_a_while(Pred done) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

}  // namespace

// A thread blocked on the clock is a sleeper until the clock reaches its
// deadline, and no earlier; a condition wait ends on its condition or on the
// clock, whichever comes first, and says which.
TEST(ManualClock, BlockedThreadsWaitForTheClockOrTheirCondition) {
  ManualClock clock;
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clock.block_for(5s);
    woke = true;
  });
  ASSERT_TRUE(within_a_while([&] { return clock.sleeper_count() == 1; }));
  EXPECT_EQ(clock.next_deadline(), clock.mono_now() + 5s);
  clock.advance(4s);
  std::this_thread::sleep_for(5ms);
  EXPECT_FALSE(woke);
  clock.advance(1s);
  sleeper.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(clock.sleeper_count(), 0u);

  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
  std::atomic<int> result{-1};
  auto waiter = [&] {
    std::unique_lock lock(mutex);
    result = clock.wait_until(cv, lock, clock.mono_now() + 10s, [&] { return ready; }) ? 1 : 0;
  };

  std::thread by_condition(waiter);
  ASSERT_TRUE(within_a_while([&] { return clock.sleeper_count() == 1; }));
  {
    std::lock_guard lock(mutex);
    ready = true;
  }
  cv.notify_all();
  by_condition.join();
  EXPECT_EQ(result, 1);

  ready = false;
  std::thread by_deadline(waiter);
  ASSERT_TRUE(within_a_while([&] { return clock.sleeper_count() == 1; }));
  clock.advance(10s);
  by_deadline.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(clock.sleeper_count(), 0u);
}
