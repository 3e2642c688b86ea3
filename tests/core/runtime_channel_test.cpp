#include "core/async/channel.hpp"
#include "core/time/clock.hpp"
#include "support/async.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using ombrel::core::Channel;
using ombrel::core::ManualClock;
using ombrel::core::TrySend;
using ombrel::test::ContextThread;
using ombrel::test::get;
using ombrel::test::run_sync;

struct SendReport {
  bool sent = false;
  std::thread::id resumed_on;
};

template <class T>
asio::awaitable<SendReport> send_one(Channel<T>& ch, T value) {
  SendReport r;
  r.sent = co_await ch.send(std::move(value));
  r.resumed_on = std::this_thread::get_id();
  co_return r;
}

template <class T>
asio::awaitable<std::optional<T>> receive_one(Channel<T>& ch) {
  co_return co_await ch.receive();
}

template <class T>
asio::awaitable<std::vector<T>> receive_all(Channel<T>& ch) {
  std::vector<T> got;
  while (auto v = co_await ch.receive()) got.push_back(std::move(*v));
  co_return got;
}

template <class T>
asio::awaitable<std::vector<T>> receive_n(Channel<T>& ch, std::size_t n) {
  std::vector<T> got;
  while (got.size() < n) {
    auto v = co_await ch.receive();
    if (!v) break;
    got.push_back(std::move(*v));
  }
  co_return got;
}

TEST(Channel, FullChannelHoldsSendersBackAcrossContexts) {
  ContextThread producer;
  ContextThread consumer;
  Channel<std::string> ch(2);

  EXPECT_EQ(ch.try_send("a"), TrySend::kSent);
  EXPECT_EQ(ch.try_send("b"), TrySend::kSent);
  std::string refused = "refused";
  EXPECT_EQ(ch.try_send(std::move(refused)), TrySend::kFull);
  EXPECT_EQ(refused, "refused") << "a refused value must not be taken";

  auto sent = producer.spawn(send_one(ch, std::string("c")));
  producer.call([] {});  // the sender has reached the full channel
  EXPECT_EQ(sent.wait_for(0s), std::future_status::timeout) << "send completed on a full channel";

  auto got = consumer.spawn(receive_n(ch, 3));
  EXPECT_EQ(get(got), (std::vector<std::string>{"a", "b", "c"}));
  SendReport report = get(sent);
  EXPECT_TRUE(report.sent);
  EXPECT_EQ(report.resumed_on, producer.thread_id());
  EXPECT_EQ(ch.size(), 0u);
}

TEST(Channel, CloseReleasesWaitersOnOtherContexts) {
  ContextThread a;
  ContextThread b;

  // Receivers parked on an empty channel get the end.
  Channel<int> empty(4);
  auto r1 = b.spawn(receive_one(empty));
  auto r2 = b.spawn(receive_one(empty));
  b.call([] {});
  a.call([&] { empty.close(); });
  EXPECT_EQ(get(r1), std::nullopt);
  EXPECT_EQ(get(r2), std::nullopt);

  // A sender parked on a full channel gets false; what was buffered before
  // the close is still delivered, then the end.
  Channel<int> full(1);
  EXPECT_EQ(full.try_send(1), TrySend::kSent);
  auto s = a.spawn(send_one(full, 2));
  a.call([] {});
  b.call([&] { full.close(); });
  EXPECT_FALSE(get(s).sent);
  EXPECT_EQ(full.try_send(3), TrySend::kClosed);
  EXPECT_FALSE(run_sync(full.send(4)));
  auto rest = b.spawn(receive_all(full));
  EXPECT_EQ(get(rest), std::vector<int>{1});
  EXPECT_EQ(run_sync(full.receive()), std::nullopt) << "closed and drained stays drained";
}

asio::awaitable<void> produce(Channel<std::pair<int, int>>& ch, int producer, int count) {
  for (int i = 0; i < count; ++i) {
    if (!co_await ch.send({producer, i})) co_return;
  }
}

TEST(Channel, ManyProducersOnSeveralContextsLoseNothingAndKeepTheirOrder) {
  constexpr int kProducers = 4;
  constexpr int kEach = 2000;
  ContextThread senders_a;
  ContextThread senders_b;
  ContextThread receiver;
  Channel<std::pair<int, int>> ch(8);

  auto all = receiver.spawn(receive_all(ch));
  std::vector<std::future<void>> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.push_back((p % 2 == 0 ? senders_a : senders_b).spawn(produce(ch, p, kEach)));
  }
  for (auto& f : producers) get(f);
  ch.close();

  std::vector<std::pair<int, int>> got = get(all);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kProducers * kEach));
  std::vector<int> next(kProducers, 0);
  for (auto [producer, i] : got) {
    ASSERT_EQ(i, next[producer]) << "producer " << producer << " out of order";
    ++next[producer];
  }
}

TEST(Channel, ZeroCapacityHandsOverOnlyToAWaitingReceiver) {
  ContextThread a;
  ContextThread b;
  Channel<int> ch(0);
  EXPECT_EQ(ch.try_send(1), TrySend::kFull);

  auto r = b.spawn(receive_one(ch));
  b.call([] {});
  EXPECT_EQ(ch.try_send(2), TrySend::kSent);
  EXPECT_EQ(get(r), 2);

  auto s = a.spawn(send_one(ch, 3));
  a.call([] {});
  EXPECT_EQ(s.wait_for(0s), std::future_status::timeout) << "rendezvous send completed without a receiver";
  EXPECT_EQ(get(b.spawn(receive_one(ch))), 3);
  EXPECT_TRUE(get(s).sent);
}

// Races a channel operation against a manual-clock timeout.
asio::awaitable<int> receive_or_time_out(Channel<int>& ch, ManualClock& clock) {
  auto r = co_await (ch.receive() || clock.sleep_for(1s));
  co_return r.index() == 0 ? std::get<0>(r).value_or(-1) : -2;
}

asio::awaitable<bool> send_or_time_out(Channel<int>& ch, ManualClock& clock, int value) {
  auto r = co_await (ch.send(value) || clock.sleep_for(1s));
  co_return r.index() == 0;
}

TEST(Channel, CancelledWaitersLoseNothing) {
  asio::io_context io;
  ManualClock clock;
  Channel<int> ch(1);

  // A receive that timed out does not swallow the next value.
  std::optional<int> outcome;
  asio::co_spawn(io, receive_or_time_out(ch, clock), [&](std::exception_ptr, int v) { outcome = v; });
  ombrel::test::poll(io);
  clock.advance(1s);
  ombrel::test::poll(io);
  ASSERT_EQ(outcome, -2);
  EXPECT_EQ(ch.try_send(5), TrySend::kSent);
  EXPECT_EQ(ch.size(), 1u);
  EXPECT_EQ(ch.try_receive(), 5);

  // A send that timed out on a full channel delivers nothing.
  EXPECT_EQ(ch.try_send(6), TrySend::kSent);
  std::optional<bool> sent;
  asio::co_spawn(io, send_or_time_out(ch, clock, 7), [&](std::exception_ptr, bool v) { sent = v; });
  ombrel::test::poll(io);
  clock.advance(1s);
  ombrel::test::poll(io);
  ASSERT_EQ(sent, false);
  EXPECT_EQ(ch.try_receive(), 6);
  EXPECT_EQ(ch.try_receive(), std::nullopt);
}

asio::awaitable<void> receive_holding(Channel<std::string>& ch, std::shared_ptr<int> keep_alive, bool& resumed) {
  (void)keep_alive;
  co_await ch.receive();
  resumed = true;
}

TEST(Channel, ParkedReceiverOutlivedByItsContextOrByTheChannel) {
  // The receiver's io_context is destroyed while it waits: the coroutine is
  // destroyed and a later value stays in the channel.
  Channel<std::string> ch(1);
  bool resumed = false;
  auto keep = std::make_shared<int>(0);
  std::weak_ptr<int> watch = keep;
  {
    asio::io_context io;
    asio::co_spawn(io, receive_holding(ch, std::move(keep), resumed), asio::detached);
    ombrel::test::poll(io);
  }
  EXPECT_TRUE(watch.expired());
  EXPECT_EQ(ch.try_send("kept"), TrySend::kSent);
  EXPECT_EQ(ch.try_receive(), "kept");

  // The channel is destroyed while a receiver waits: the coroutine is
  // destroyed without resuming.
  asio::io_context io;
  auto doomed = std::make_unique<Channel<std::string>>(1);
  keep = std::make_shared<int>(0);
  watch = keep;
  asio::co_spawn(io, receive_holding(*doomed, std::move(keep), resumed), asio::detached);
  ombrel::test::poll(io);
  doomed.reset();
  ombrel::test::poll(io);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(resumed);
}

template <class T>
asio::awaitable<std::pair<std::optional<T>, std::thread::id>> receive_oneshot(ombrel::core::OneShotReceiver<T>& rx) {
  auto v = co_await rx.receive();
  co_return std::pair{std::move(v), std::this_thread::get_id()};
}

TEST(OneShot, DeliversOnceAndReportsAGoneSide) {
  ContextThread a;
  ContextThread b;

  {  // The value crosses contexts and the receiver resumes on its own thread.
    auto [tx, rx] = ombrel::core::make_oneshot<std::string>();
    auto r = b.spawn(receive_oneshot(rx));
    b.call([] {});
    EXPECT_TRUE(a.call([&] { return tx.send("answer"); }));
    EXPECT_FALSE(tx.send("again"));
    auto [value, thread] = get(r);
    EXPECT_EQ(value, "answer");
    EXPECT_EQ(thread, b.thread_id());
    EXPECT_EQ(run_sync(rx.receive()), std::nullopt) << "a second receive has nothing";
  }
  {  // Sent before anyone waits: kept for the receiver.
    auto [tx, rx] = ombrel::core::make_oneshot<int>();
    EXPECT_TRUE(tx.send(7));
    EXPECT_EQ(run_sync(rx.receive()), 7);
  }
  {  // The sender goes away without sending: the waiting receiver gets nullopt.
    auto [tx, rx] = ombrel::core::make_oneshot<int>();
    auto r = b.spawn(receive_oneshot(rx));
    b.call([] {});
    a.call([tx = std::move(tx)]() mutable { auto gone = std::move(tx); });
    EXPECT_EQ(get(r).first, std::nullopt);
  }
  {  // The receiver goes away: the sender learns nobody will see the value.
    auto [tx, rx] = ombrel::core::make_oneshot<int>();
    EXPECT_FALSE(tx.is_closed());
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    EXPECT_FALSE(tx.send(1));
  }
}

}  // namespace
