// The deadline watch on the real clock, whose sleep is one timer the watch
// keeps between armings: each arming's action runs only for that arming,
// never once disarmed, and never in the turn that armed it. Deadlines are
// either past already or an hour away, so nothing here waits on time.

#include "brokers/deadline_watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <chrono>

#include "brokers/frames.hpp"
#include "core/time/clock.hpp"

namespace ombrel::brokers {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

void count(void* runs) { ++*static_cast<int*>(runs); }

// Runs what is ready now (cancelled waits complete at once) until nothing is.
void settle(asio::io_context& io) {
  io.restart();
  while (io.poll() > 0) {
  }
}

// Runs the context until `done` holds, within a generous bound: a timer
// already due reaches the reactor through the kernel, not at once.
template <typename Done>
bool run_until(asio::io_context& io, Done done) {
  const auto give_up = std::chrono::steady_clock::now() + 30s;
  while (!done() && std::chrono::steady_clock::now() < give_up) {
    io.restart();
    io.run_one_for(10ms);
  }
  settle(io);
  return done();
}

TEST(RealClockDeadlineWatch, EachArmingRunsOnlyItsOwnAction) {
  asio::io_context io;
  core::Clock& clock = core::real_clock();
  const auto past = clock.mono_now() - 1s;
  const auto later = clock.mono_now() + 1h;
  DeadlineWatch watch;
  int first = 0;
  int second = 0;

  // A deadline already passed: the action runs, in a later turn.
  watch.arm(io.get_executor(), clock, past, &count, &first);
  EXPECT_EQ(first, 0);
  EXPECT_FALSE(watch.reached());
  EXPECT_TRUE(run_until(io, [&] { return first == 1; }));
  EXPECT_TRUE(watch.reached());

  // Armed again far ahead: reached() starts over and nothing runs.
  watch.arm(io.get_executor(), clock, later, &count, &second);
  EXPECT_FALSE(watch.reached());
  settle(io);
  EXPECT_EQ(second, 0);

  // Armed again while that wait is pending, now past: only the new arming's
  // action runs, once; the earlier wait's cancelled completion is ignored.
  watch.arm(io.get_executor(), clock, past, &count, &first);
  EXPECT_TRUE(run_until(io, [&] { return first == 2; }));
  EXPECT_EQ(second, 0);

  // Disarmed in the turn that armed it, past its deadline: never runs.
  watch.arm(io.get_executor(), clock, past, &count, &second);
  watch.disarm();
  settle(io);
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(watch.reached());

  // The same again, then re-armed far ahead before the cancelled wait's
  // completion has run: that completion does not fire the new arming.
  watch.arm(io.get_executor(), clock, past, &count, &second);
  watch.disarm();
  watch.arm(io.get_executor(), clock, later, &count, &second);
  settle(io);
  EXPECT_EQ(second, 0);
  EXPECT_FALSE(watch.reached());

  // Destroyed while armed: the pending wait ends without running anything.
  {
    DeadlineWatch short_lived;
    short_lived.arm(io.get_executor(), clock, past, &count, &second);
  }
  settle(io);
  EXPECT_EQ(second, 0);
}

TEST(RealClockDeadlineWatch, CancelsAWaitingReadButNotOneThatEnded) {
  asio::io_context io;
  core::Clock& clock = core::real_clock();
  BrokerSocket reader(io);
  BrokerSocket writer(io);
  asio::local::connect_pair(reader, writer);
  DeadlineWatch watch;
  std::array<char, 8> room{};

  // Bytes there before the deadline's turn: the read ends on its own.
  asio::write(writer, asio::buffer("abc", 3));
  boost::system::error_code got_ec = asio::error::would_block;
  std::size_t got = 0;
  watch.arm(io.get_executor(), clock, clock.mono_now() + 1h, &DeadlineWatch::cancel_socket, &reader);
  reader.async_read_some(asio::buffer(room), [&](const boost::system::error_code& ec, std::size_t n) {
    got_ec = ec;
    got = n;
    watch.disarm();
  });
  settle(io);
  EXPECT_FALSE(got_ec);
  EXPECT_EQ(got, 3u);
  EXPECT_FALSE(watch.reached());

  // Nothing to read and the deadline passed: the watch cancels the read.
  got_ec = asio::error::would_block;
  watch.arm(io.get_executor(), clock, clock.mono_now() - 1s, &DeadlineWatch::cancel_socket, &reader);
  reader.async_read_some(asio::buffer(room), [&](const boost::system::error_code& ec, std::size_t) { got_ec = ec; });
  EXPECT_TRUE(run_until(io, [&] { return got_ec != asio::error::would_block; }));
  EXPECT_EQ(got_ec, asio::error::operation_aborted);
  EXPECT_TRUE(watch.reached());
}

}  // namespace
}  // namespace ombrel::brokers
