#include "core/async/broadcast.hpp"
#include "core/async/keyed_broadcast.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

namespace ombrel::core {
// Readable failure messages.
void PrintTo(const Lagged& l, std::ostream* os) { *os << "Lagged{" << l.missed << "}"; }
void PrintTo(const Closed&, std::ostream* os) { *os << "Closed"; }
}  // namespace ombrel::core

namespace {

namespace asio = boost::asio;
using ombrel::core::Broadcast;
using ombrel::core::BroadcastEvent;
using ombrel::core::BroadcastReceiver;
using ombrel::core::Closed;
using ombrel::core::KeyedBroadcast;
using ombrel::core::Lagged;
using ombrel::test::ContextThread;
using ombrel::test::get;
using ombrel::test::run_sync;

using Event = BroadcastEvent<int>;

// Receives until `n` events have arrived or the channel reports Closed.
asio::awaitable<std::vector<Event>> receive_n(BroadcastReceiver<int>& rx, std::size_t n) {
  std::vector<Event> got;
  while (got.size() < n) {
    got.push_back(co_await rx.receive());
    if (std::holds_alternative<Closed>(got.back())) break;
  }
  co_return got;
}

struct LagCase {
  const char* name;
  std::size_t capacity;
  int sent;  // events 1..sent, sent before the receiver reads anything
  std::vector<Event> expected;  // what the receiver then reads, up to Closed
};

TEST(Broadcast, SlowReceiverIsToldHowManyEventsItLost) {
  const std::vector<LagCase> cases = {
      {"within the backlog", 4, 4, {1, 2, 3, 4, Closed{}}},
      {"six lost", 4, 10, {Lagged{6}, 7, 8, 9, 10, Closed{}}},
      {"backlog of one", 1, 3, {Lagged{2}, 3, Closed{}}},
      {"nothing sent", 3, 0, {Closed{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Broadcast<int> tx(c.capacity);
    auto rx = tx.subscribe();
    for (int i = 1; i <= c.sent; ++i) tx.send(i);
    tx.close();
    EXPECT_EQ(run_sync(receive_n(rx, 100)), c.expected);
  }
}

TEST(Broadcast, LagIsPerReceiverAndReadingGoesOnAfterIt) {
  Broadcast<int> tx(2);
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();

  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(tx.send(i), 2u);
    EXPECT_EQ(run_sync(fast.receive()), Event(i));
  }
  EXPECT_EQ(run_sync(receive_n(slow, 2)), (std::vector<Event>{Lagged{1}, 2}));

  // Falls behind a second time: only what it missed since is counted.
  for (int i = 4; i <= 6; ++i) {
    tx.send(i);
    EXPECT_EQ(run_sync(fast.receive()), Event(i));
  }
  EXPECT_EQ(run_sync(receive_n(slow, 3)), (std::vector<Event>{Lagged{2}, 5, 6}));
  EXPECT_EQ(fast.try_receive(), std::nullopt);
  EXPECT_EQ(slow.try_receive(), std::nullopt);
}

TEST(Broadcast, SubscribersSeeOnlyLaterEventsAndDropRemovesThem) {
  Broadcast<std::string> tx(8);
  EXPECT_EQ(tx.send("unheard"), 0u);
  auto rx = tx.subscribe();
  {
    auto other = tx.subscribe();
    EXPECT_EQ(tx.receiver_count(), 2u);
  }
  EXPECT_EQ(tx.send("heard"), 1u);
  EXPECT_EQ(run_sync(rx.receive()), BroadcastEvent<std::string>("heard"));
}

TEST(Broadcast, DestroyingTheSenderClosesAfterTheBacklog) {
  std::optional<Broadcast<int>> tx(std::in_place, 4);
  auto rx = tx->subscribe();
  tx->send(1);
  tx.reset();
  EXPECT_EQ(run_sync(receive_n(rx, 5)), (std::vector<Event>{1, Closed{}}));
  EXPECT_EQ(rx.try_receive(), Event(Closed{}));
}

// An event is freed once everyone present has read it, and its last reader
// takes it: readers that leave part-way, or read at other paces, must still
// get every value whole.
TEST(Broadcast, ReadersLeavingOrTrailingStillGetWholeValues) {
  using Strings = std::vector<BroadcastEvent<std::string>>;
  Broadcast<std::string> tx(4);
  std::optional<BroadcastReceiver<std::string>> leaver(tx.subscribe());
  auto fast = tx.subscribe();
  auto trailing = tx.subscribe();
  for (const char* v : {"one", "two", "three"}) tx.send(v);
  EXPECT_EQ(run_sync(leaver->receive()), BroadcastEvent<std::string>("one"));
  leaver.reset();
  for (const char* v : {"one", "two", "three"}) EXPECT_EQ(run_sync(fast.receive()), BroadcastEvent<std::string>(v));
  for (const char* v : {"one", "two", "three"}) {
    EXPECT_EQ(run_sync(trailing.receive()), BroadcastEvent<std::string>(v));
  }
  // What everyone read is gone, so four more fit without a lag.
  for (const char* v : {"four", "five", "six", "seven"}) tx.send(v);
  Strings got;
  while (auto e = trailing.try_receive()) got.push_back(*e);
  EXPECT_EQ(got, (Strings{"four", "five", "six", "seven"}));
  got.clear();
  while (auto e = fast.try_receive()) got.push_back(*e);
  EXPECT_EQ(got, (Strings{"four", "five", "six", "seven"}));
}

TEST(KeyedBroadcast, EachKeyHearsOnlyItsOwnAndLagsAlone) {
  KeyedBroadcast<int> tx(2);
  EXPECT_EQ(tx.send("a", 0), 0u) << "nobody listens to a yet";
  auto a = tx.subscribe("a");
  auto b1 = tx.subscribe("b");
  auto b2 = tx.subscribe("b");
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(tx.send("a", i), 1u);
    EXPECT_EQ(tx.send("b", 10 * i), 2u);
    EXPECT_EQ(run_sync(b1.receive()), Event(10 * i));
  }
  EXPECT_EQ(tx.send("c", 99), 0u);
  tx.close();
  EXPECT_EQ(run_sync(receive_n(a, 10)), (std::vector<Event>{Lagged{3}, 4, 5, Closed{}}));
  EXPECT_EQ(run_sync(receive_n(b1, 10)), (std::vector<Event>{Closed{}}));
  EXPECT_EQ(run_sync(receive_n(b2, 10)), (std::vector<Event>{Lagged{3}, 40, 50, Closed{}}));
  auto late = tx.subscribe("a");
  EXPECT_EQ(late.try_receive(), Event(Closed{}));
}

TEST(KeyedBroadcast, AKeyIsKeptOnlyWhileSomebodyListens) {
  KeyedBroadcast<int> tx(4);
  for (int round = 0; round < 100; ++round) {
    auto rx = tx.subscribe("k" + std::to_string(round));
    tx.send("k" + std::to_string(round), round);
  }
  EXPECT_EQ(tx.channel_count(), 0u);

  std::optional<BroadcastReceiver<int>> first(tx.subscribe("k"));
  auto second = tx.subscribe("k");
  EXPECT_EQ(tx.channel_count(), 1u);
  first.reset();
  EXPECT_EQ(tx.send("k", 1), 1u) << "the key stays while one listener is left";
  {
    auto moved = std::move(second);
  }
  EXPECT_EQ(tx.channel_count(), 0u);
  EXPECT_EQ(tx.send("k", 2), 0u);
}

// Receivers of one key come and go on two threads while a third sends to
// it: a receiver is never cut off from its key (each gets the events sent
// after it subscribed, in order), and no key outlives its receivers.
TEST(KeyedBroadcast, ChurnOnOtherThreadsCutsNobodyOffAndLeavesNoKey) {
  constexpr int kRounds = 300;
  KeyedBroadcast<int> tx(1 << 16);
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    for (int i = 0; !stop; ++i) tx.send("k", i);
  });
  auto churn = [&] {
    int failures = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto rx = tx.subscribe("k");
      std::optional<int> last;
      int got = 0;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (got < 5 && std::chrono::steady_clock::now() < deadline) {
        auto e = rx.try_receive();
        if (!e) continue;
        if (auto* v = std::get_if<int>(&*e)) {
          if (last && *v != *last + 1) ++failures;
          last = *v;
          ++got;
        } else {
          last.reset();  // a lag is allowed; order resumes after it
        }
      }
      if (got < 5) ++failures;
    }
    return failures;
  };
  int other_failures = 0;
  std::thread other([&] { other_failures = churn(); });
  const int failures = churn();
  other.join();
  stop = true;
  sender.join();
  EXPECT_EQ(failures + other_failures, 0);
  EXPECT_EQ(tx.channel_count(), 0u);
}

struct Tally {
  std::vector<Event> events;
  bool all_on_own_thread = true;
};

asio::awaitable<Tally> receive_until_closed(BroadcastReceiver<int>& rx, std::thread::id own) {
  Tally t;
  for (;;) {
    Event e = co_await rx.receive();
    if (std::this_thread::get_id() != own) t.all_on_own_thread = false;
    if (std::holds_alternative<Closed>(e)) break;
    t.events.push_back(e);
  }
  co_return t;
}

TEST(Broadcast, ReceiversOnOtherContextsWakeForEveryEvent) {
  constexpr int kEvents = 3000;
  ContextThread a;
  ContextThread b;
  // A backlog as long as the stream: nobody can lag, whatever the threads do.
  Broadcast<int> tx(kEvents);
  auto rx_a = tx.subscribe();
  auto rx_b = tx.subscribe();
  auto fa = a.spawn(receive_until_closed(rx_a, a.thread_id()));
  auto fb = b.spawn(receive_until_closed(rx_b, b.thread_id()));
  for (int i = 0; i < kEvents; ++i) tx.send(i);
  tx.close();

  std::vector<Event> expected;
  for (int i = 0; i < kEvents; ++i) expected.emplace_back(i);
  for (auto* f : {&fa, &fb}) {
    Tally t = get(*f);
    EXPECT_EQ(t.events, expected);
    EXPECT_TRUE(t.all_on_own_thread);
  }
}

}  // namespace
