#include "core/watch.hpp"
#include "core/time/clock.hpp"
#include "support/async.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using ombrel::core::make_watch;
using ombrel::core::ManualClock;
using ombrel::core::WatchReceiver;
using ombrel::test::ContextThread;
using ombrel::test::get;

asio::awaitable<std::optional<bool>> watch_until_true(WatchReceiver<bool> r) {
  co_return co_await r.wait_until([](bool v) { return v; });
}

// Waiting for true races a timeout: which one ended it.
asio::awaitable<int> watch_or_timeout(WatchReceiver<bool> r, ManualClock& clock) {
  auto outcome = co_await (r.wait_until([](bool v) { return v; }) || clock.sleep_for(5s));
  co_return static_cast<int>(outcome.index());
}

TEST(WatchValue, EveryWaiterOnEveryContextSeesTheValueItWaitsFor) {
  auto [sender, receiver] = make_watch<int>(0);
  ContextThread a, b;
  std::vector<std::future<std::optional<int>>> waits;
  for (auto* ctx : {&a, &b, &a}) {
    waits.push_back(ctx->spawn([](WatchReceiver<int> r) -> asio::awaitable<std::optional<int>> {
      co_return co_await r.wait_until([](int v) { return v >= 2; });
    }(receiver)));
  }
  a.call([] {});
  b.call([] {});
  sender.set(1);  // not yet what they wait for
  a.call([] {});
  b.call([] {});
  for (auto& w : waits) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
  sender.set(3);
  for (auto& w : waits) EXPECT_EQ(get(w), 3);
  EXPECT_EQ(receiver.value(), 3);
}

TEST(WatchValue, ClosingReleasesWaitersAndKeepsTheLastValue) {
  ContextThread ctx;
  std::future<std::optional<bool>> waiting;
  {
    auto [sender, receiver] = make_watch<bool>(false);
    waiting = ctx.spawn(watch_until_true(receiver));
    ctx.call([] {});
    // The sender goes away without setting true: the channel closes.
  }
  EXPECT_EQ(get(waiting), std::nullopt);

  auto [sender, receiver] = make_watch<bool>(false);
  sender.set(true);
  sender.close();
  sender.set(false);  // ignored once closed
  EXPECT_TRUE(receiver.is_closed());
  EXPECT_EQ(get(ctx.spawn(watch_until_true(receiver))), true);
}

TEST(WatchValue, AWaitCutShortByATimerLeavesTheChannelUsable) {
  ContextThread ctx;
  ManualClock clock;
  auto [sender, receiver] = make_watch<bool>(false);
  auto timed = ctx.spawn(watch_or_timeout(receiver, clock));
  ctx.call([] {});
  clock.advance(5s);
  EXPECT_EQ(get(timed), 1);
  auto next = ctx.spawn(watch_or_timeout(receiver, clock));
  ctx.call([] {});
  sender.set(true);
  EXPECT_EQ(get(next), 0);
}

}  // namespace
