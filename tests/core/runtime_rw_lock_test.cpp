#include "core/async/channel.hpp"
#include "core/time/clock.hpp"
#include "core/async/rw_lock.hpp"
#include "support/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using ombrel::core::Channel;
using ombrel::core::ManualClock;
using ombrel::core::RwLock;
using ombrel::core::RwLocked;
using ombrel::test::ContextThread;
using ombrel::test::get;

// Coroutines that take the lock, log "<name>+", hold it until the test opens
// their gate, then log "<name>-" and let go.
struct Script {
  // Declared before the context: coroutines destroyed with the context may
  // still hold guards and must find the lock alive.
  RwLock lock;
  std::vector<std::string> log;
  asio::io_context io;
  std::map<std::string, std::unique_ptr<Channel<int>>> gates;

  static asio::awaitable<void> reader(Script& s, std::string name, Channel<int>& gate) {
    auto guard = co_await s.lock.read();
    s.log.push_back(name + "+");
    co_await gate.receive();
    s.log.push_back(name + "-");
  }
  static asio::awaitable<void> writer(Script& s, std::string name, Channel<int>& gate) {
    auto guard = co_await s.lock.write();
    s.log.push_back(name + "+");
    co_await gate.receive();
    s.log.push_back(name + "-");
  }

  void start(const std::string& name) {
    auto& gate = *(gates[name] = std::make_unique<Channel<int>>(1));
    if (name[0] == 'R') {
      asio::co_spawn(io, reader(*this, name, gate), asio::detached);
    } else {
      asio::co_spawn(io, writer(*this, name, gate), asio::detached);
    }
    ombrel::test::poll(io);
  }
  void finish(const std::string& name) {
    gates.at(name)->try_send(0);
    ombrel::test::poll(io);
  }
  // The log entries added since the last call.
  std::vector<std::string> news() {
    std::vector<std::string> out(log.begin() + static_cast<std::ptrdiff_t>(seen), log.end());
    seen = log.size();
    return out;
  }
  std::size_t seen = 0;
};

using Log = std::vector<std::string>;

TEST(RwLock, WaitingWriterIsNotOvertakenAndReadersAreAdmittedTogether) {
  Script s;
  s.start("R1");
  EXPECT_EQ(s.news(), Log{"R1+"});
  s.start("W1");  // waits for R1
  s.start("R2");  // may not pass W1, though only readers hold the lock
  EXPECT_EQ(s.news(), Log{});
  EXPECT_FALSE(s.lock.try_read()) << "try_read overtook a waiting writer";
  EXPECT_FALSE(s.lock.try_write());
  s.start("R3");
  s.start("W2");
  s.start("R4");
  EXPECT_EQ(s.news(), Log{});

  s.finish("R1");
  EXPECT_EQ(s.news(), (Log{"R1-", "W1+"}));
  s.finish("W1");
  // R2 and R3 are next in the queue, together; R4 stays behind W2.
  EXPECT_EQ(s.news(), (Log{"W1-", "R2+", "R3+"}));
  s.finish("R2");
  EXPECT_EQ(s.news(), Log{"R2-"});
  s.finish("R3");
  EXPECT_EQ(s.news(), (Log{"R3-", "W2+"}));
  s.finish("W2");
  EXPECT_EQ(s.news(), (Log{"W2-", "R4+"}));
  s.finish("R4");
  EXPECT_EQ(s.news(), Log{"R4-"});

  auto w = s.lock.try_write();
  ASSERT_TRUE(w);
  EXPECT_FALSE(s.lock.try_read());
  w->unlock();
  EXPECT_TRUE(s.lock.try_read());
}

asio::awaitable<bool> write_or_time_out(RwLock& lock, ManualClock& clock) {
  auto r = co_await (lock.write() || clock.sleep_for(1s));
  co_return r.index() == 0;
}

TEST(RwLock, WriterThatGivesUpLetsTheReadersBehindItIn) {
  Script s;
  ManualClock clock;
  s.start("R1");
  std::optional<bool> wrote;
  asio::co_spawn(s.io, write_or_time_out(s.lock, clock), [&](std::exception_ptr, bool v) { wrote = v; });
  ombrel::test::poll(s.io);
  s.start("R2");
  EXPECT_EQ(s.news(), Log{"R1+"});

  clock.advance(1s);
  ombrel::test::poll(s.io);
  EXPECT_EQ(wrote, false);
  EXPECT_EQ(s.news(), Log{"R2+"}) << "R2 should join R1 once the writer ahead of it gave up";
  s.finish("R1");
  s.finish("R2");
}

TEST(RwLock, WriterWhoseContextIsDestroyedIsPassedOver) {
  Script s;
  s.start("R1");
  auto gate = std::make_unique<Channel<int>>(1);
  {
    asio::io_context doomed;
    asio::co_spawn(doomed, Script::writer(s, "Wx", *gate), asio::detached);
    ombrel::test::poll(doomed);
    s.start("W2");  // queued behind Wx
  }
  EXPECT_EQ(s.news(), Log{"R1+"});
  s.finish("R1");
  EXPECT_EQ(s.news(), (Log{"R1-", "W2+"})) << "the lock went to the dead writer";
  s.finish("W2");
  EXPECT_EQ(s.news(), Log{"W2-"});
  EXPECT_TRUE(s.lock.try_write());

  // A reader arriving behind a dead writer gets in at once.
  s.start("R3");
  {
    asio::io_context doomed;
    asio::co_spawn(doomed, Script::writer(s, "Wy", *gate), asio::detached);
    ombrel::test::poll(doomed);
  }
  s.start("R4");
  EXPECT_EQ(s.news(), (Log{"R3+", "R4+"}));
  s.finish("R3");
  s.finish("R4");
}

struct Pair {
  long a = 0;
  long b = 0;
};

asio::awaitable<void> bump(RwLocked<Pair>& shared, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto w = co_await shared.write();
    ++w->a;
    // Suspend mid-update: a reader let in now would see a != b.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    ++w->b;
  }
}

asio::awaitable<int> check(RwLocked<Pair>& shared, int rounds) {
  int torn = 0;
  for (int i = 0; i < rounds; ++i) {
    auto r = co_await shared.read();
    long a = r->a;
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (a != r->a || r->a != r->b) ++torn;
  }
  co_return torn;
}

TEST(RwLock, ExclusionHoldsAcrossContexts) {
  constexpr int kWriters = 6;
  constexpr int kRounds = 300;
  ContextThread a;
  ContextThread b;
  RwLocked<Pair> shared;
  std::vector<std::future<void>> writers;
  std::vector<std::future<int>> readers;
  for (int i = 0; i < kWriters; ++i) {
    writers.push_back((i % 2 == 0 ? a : b).spawn(bump(shared, kRounds)));
    readers.push_back((i % 2 == 0 ? b : a).spawn(check(shared, kRounds)));
  }
  for (auto& f : writers) get(f);
  for (auto& f : readers) EXPECT_EQ(get(f), 0) << "a reader saw a write in progress";
  auto r = shared.try_read();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->a, kWriters * kRounds);
  EXPECT_EQ((*r)->b, kWriters * kRounds);
}

}  // namespace

namespace {

TEST(RwLockWriteWithin, AWriterThatGivesUpLeavesTheQueueAndOneInTimeGetsTheLock) {
  Script s;
  ombrel::core::ManualClock clock;
  s.start("R1");
  std::optional<bool> gave_up;
  asio::co_spawn(
      s.io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await s.lock.write_within(50ms, clock);
        gave_up = !guard.has_value();
      },
      asio::detached);
  ombrel::test::poll(s.io);
  // A reader behind the waiting writer waits too (no overtaking)...
  s.start("R2");
  EXPECT_EQ(s.news(), (Log{"R1+"}));
  clock.advance(49ms);
  ombrel::test::poll(s.io);
  EXPECT_FALSE(gave_up.has_value()) << "still inside its limit";
  EXPECT_EQ(s.news(), (Log{}));
  clock.advance(1ms);
  ombrel::test::poll(s.io);
  // ...until the writer gives up: then it joins the reader holding the lock.
  ASSERT_TRUE(gave_up.has_value());
  EXPECT_TRUE(*gave_up);
  EXPECT_EQ(s.news(), (Log{"R2+"}));

  std::optional<bool> got;
  asio::co_spawn(
      s.io,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await s.lock.write_within(5s, clock);
        got = guard.has_value();
        s.log.push_back("TW");
      },
      asio::detached);
  ombrel::test::poll(s.io);
  s.finish("R1");
  s.finish("R2");
  ombrel::test::poll(s.io);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(*got);
  EXPECT_EQ(s.news(), (Log{"R1-", "R2-", "TW"}));
  // Released with the coroutine: the lock is free again.
  EXPECT_TRUE(s.lock.try_write().has_value());
}

// A keyed value hands out write access only for its key; reads stay open.
struct WriteKey {
  explicit WriteKey() = default;
};
using Keyed = RwLocked<int, WriteKey>;
template <class V>
concept WritableWithoutKey = requires(V& v) { v.try_write(); } || requires(V& v) { v.write(); } ||
                             requires(V& v, ombrel::core::Clock& c) { v.write_within(1s, c); };
template <class V>
concept WritableWithKey = requires(V& v) { v.try_write(WriteKey{}); } && requires(V& v) { v.write(WriteKey{}); } &&
                          requires(V& v, ombrel::core::Clock& c) { v.write_within(WriteKey{}, 1s, c); };
static_assert(!WritableWithoutKey<Keyed> && WritableWithKey<Keyed>);
static_assert(WritableWithoutKey<RwLocked<int>>);

TEST(RwLockedKeyed, WritesWithTheKeyAndExcludesLikeAnyOther) {
  Keyed value(4);
  {
    auto w = value.try_write(WriteKey{});
    ASSERT_TRUE(w.has_value());
    **w = 5;
    EXPECT_FALSE(value.try_read().has_value());
  }
  auto r = value.try_read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 5);
  EXPECT_FALSE(value.try_write(WriteKey{}).has_value());
}

}  // namespace
