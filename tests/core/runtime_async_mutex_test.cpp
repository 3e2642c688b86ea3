#include "core/time/clock.hpp"
#include "core/async/reply_slot.hpp"
#include "core/async/async_mutex.hpp"
#include "support/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using ombrel::core::AsyncMutex;
using ombrel::core::make_reply_slot;
using ombrel::core::ManualClock;
using ombrel::core::ReplySlotReceiver;
using ombrel::core::Semaphore;

struct SlotWait {
  std::optional<std::optional<int>> outcome;
};

void spawn_slot_wait(asio::io_context& io, ReplySlotReceiver<int>& rx, ManualClock& clock, SlotWait& w) {
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { w.outcome = co_await rx.receive_within(1s, clock); }, asio::detached);
}

TEST(ReplySlot, DeliveryAndGivingUpHaveExactlyOneWinner) {
  struct Case {
    const char* name;
    bool deliver_first;  // before the wait's time runs out
    bool expire;         // the limit passes (possibly in the same instant)
    bool delivered;      // what deliver() reports
    std::optional<int> received;
  };
  const Case cases[] = {
      {"delivered inside the limit", true, false, true, 7},
      {"delivered as the limit passes", true, true, true, 7},
      {"delivered after giving up", false, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    ManualClock clock;
    auto [tx, rx] = make_reply_slot<int>();
    SlotWait w;
    spawn_slot_wait(io, rx, clock, w);
    ombrel::test::poll(io);
    bool delivered = false;
    if (c.deliver_first) {
      // Both the timer and the value become ready before the waiter runs.
      if (c.expire) clock.advance(1s);
      delivered = tx.deliver(7);
      ombrel::test::poll(io);
    } else {
      clock.advance(1s);
      ombrel::test::poll(io);
      delivered = tx.deliver(7);
    }
    ASSERT_TRUE(w.outcome.has_value()) << c.name;
    EXPECT_EQ(*w.outcome, c.received) << c.name;
    EXPECT_EQ(delivered, c.delivered) << c.name;
    EXPECT_FALSE(tx.deliver(8)) << c.name << ": one value only";
  }
}

TEST(ReplySlot, SenderGoneOrReceiverGone) {
  asio::io_context io;
  {
    auto [tx, rx] = make_reply_slot<std::string>();
    std::optional<std::optional<std::string>> got;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> { got = co_await rx.receive(); }, asio::detached);
    ombrel::test::poll(io);
    EXPECT_FALSE(got.has_value());
    { auto gone = std::move(tx); }
    ombrel::test::poll(io);
    ASSERT_TRUE(got.has_value());
    EXPECT_FALSE(got->has_value());
  }
  auto [tx, rx] = make_reply_slot<std::string>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  EXPECT_FALSE(tx.deliver("late")) << "nobody will read it";
}

TEST(ReplySlot, ValueDeliveredBeforeTheWaitIsTakenAtOnce) {
  asio::io_context io;
  ManualClock clock;
  auto [tx, rx] = make_reply_slot<int>();
  EXPECT_TRUE(tx.deliver(3));
  SlotWait w;
  spawn_slot_wait(io, rx, clock, w);
  ombrel::test::poll(io);
  ASSERT_TRUE(w.outcome.has_value());
  EXPECT_EQ(*w.outcome, 3);
}

TEST(SemaphoreTimed, AcquireWithinGivesUpAfterItsLimitAndLetsOthersIn) {
  asio::io_context io;
  ManualClock clock;
  Semaphore sem(1);
  auto held = sem.try_acquire();
  std::optional<bool> first, second;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { first = (co_await ombrel::core::acquire_within(sem, 1s, clock)).has_value(); },
      asio::detached);
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { second = (co_await ombrel::core::acquire_within(sem, 5s, clock)).has_value(); },
      asio::detached);
  ombrel::test::poll(io);
  clock.advance(1s);
  ombrel::test::poll(io);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(*first);
  EXPECT_FALSE(second.has_value());
  held->release();
  ombrel::test::poll(io);
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(*second);
  EXPECT_EQ(sem.available(), 1u) << "the permit went back with the finished coroutine";
}

TEST(AsyncMutex, OneHolderAtATimeInArrivalOrder) {
  asio::io_context io;
  ManualClock clock;
  AsyncMutex mutex;
  auto guard = mutex.try_lock();
  ASSERT_TRUE(guard);
  EXPECT_FALSE(mutex.try_lock());
  std::string log;
  for (char who : std::string("ab")) {
    asio::co_spawn(
        io,
        [&, who]() -> asio::awaitable<void> {
          auto g = co_await mutex.lock();
          log += who;
        },
        asio::detached);
  }
  std::optional<bool> timed;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { timed = (co_await mutex.lock_within(1s, clock)).has_value(); },
      asio::detached);
  ombrel::test::poll(io);
  EXPECT_EQ(log, "");
  clock.advance(1s);
  ombrel::test::poll(io);
  EXPECT_EQ(timed, false);
  guard->release();
  ombrel::test::poll(io);
  EXPECT_EQ(log, "ab");
  EXPECT_TRUE(mutex.try_lock());
}

}  // namespace
