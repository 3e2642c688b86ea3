#include "core/time/clock.hpp"
#include "core/async/semaphore.hpp"
#include "support/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using ombrel::core::ManualClock;
using ombrel::core::Semaphore;
using ombrel::core::SemaphorePermit;
using ombrel::test::ContextThread;
using ombrel::test::get;

// Acquires, records, and holds the permits until `hold` is handed a value.
asio::awaitable<void> take(Semaphore& sem, std::size_t n, std::string name, std::vector<std::string>& log,
                           std::optional<SemaphorePermit>& hold) {
  hold.emplace(co_await sem.acquire(n));
  log.push_back(name);
}

TEST(Semaphore, ServesWaitersInArrivalOrder) {
  asio::io_context io;
  Semaphore sem(2);
  std::vector<std::string> log;
  std::optional<SemaphorePermit> big, small;

  auto first = sem.try_acquire();
  ASSERT_TRUE(first);
  EXPECT_EQ(sem.available(), 1u);

  asio::co_spawn(io, take(sem, 2, "big", log, big), asio::detached);
  asio::co_spawn(io, take(sem, 1, "small", log, small), asio::detached);
  ombrel::test::poll(io);
  // One permit is free, but "small" arrived after "big": it waits, and so
  // does anyone trying to jump the queue.
  EXPECT_TRUE(log.empty());
  EXPECT_FALSE(sem.try_acquire());

  first->release();
  ombrel::test::poll(io);
  EXPECT_EQ(log, std::vector<std::string>{"big"});
  EXPECT_EQ(big->count(), 2u);
  EXPECT_EQ(sem.available(), 0u);

  big.reset();  // the permit's destructor gives both back
  ombrel::test::poll(io);
  EXPECT_EQ(log, (std::vector<std::string>{"big", "small"}));
  EXPECT_EQ(sem.available(), 1u);
  small.reset();
  EXPECT_EQ(sem.available(), 2u);
}

asio::awaitable<bool> take_or_time_out(Semaphore& sem, ManualClock& clock) {
  auto r = co_await (sem.acquire(2) || clock.sleep_for(1s));
  co_return r.index() == 0;
}

TEST(Semaphore, CancelledHeadWaiterLetsTheNextOneIn) {
  asio::io_context io;
  ManualClock clock;
  Semaphore sem(2);
  auto held = sem.try_acquire();
  std::vector<std::string> log;
  std::optional<SemaphorePermit> small;
  std::optional<bool> big_got_it;

  asio::co_spawn(io, take_or_time_out(sem, clock), [&](std::exception_ptr, bool v) { big_got_it = v; });
  asio::co_spawn(io, take(sem, 1, "small", log, small), asio::detached);
  ombrel::test::poll(io);
  EXPECT_TRUE(log.empty());

  // The request for two gives up; the free permit goes to the one behind it
  // without anyone releasing anything.
  clock.advance(1s);
  ombrel::test::poll(io);
  EXPECT_EQ(big_got_it, false);
  EXPECT_EQ(log, std::vector<std::string>{"small"});
}

struct Occupancy {
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
};

asio::awaitable<void> use_slot(Semaphore& sem, Occupancy& occ, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto permit = co_await sem.acquire();
    int now = ++occ.inside;
    int seen = occ.max_inside.load();
    while (now > seen && !occ.max_inside.compare_exchange_weak(seen, now)) {
    }
    // Hold the permit across a suspension so others contend for it.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    --occ.inside;
  }
}

TEST(Semaphore, LimitHoldsAcrossContexts) {
  constexpr int kPermits = 3;
  ContextThread a;
  ContextThread b;
  Semaphore sem(kPermits);
  Occupancy occ;
  std::vector<std::future<void>> tasks;
  for (int i = 0; i < 16; ++i) tasks.push_back((i % 2 == 0 ? a : b).spawn(use_slot(sem, occ, 200)));
  for (auto& f : tasks) get(f);
  EXPECT_LE(occ.max_inside.load(), kPermits);
  EXPECT_GE(occ.max_inside.load(), 1);
  EXPECT_EQ(sem.available(), static_cast<std::size_t>(kPermits));
}

}  // namespace
