#include "core/async/channel.hpp"
#include "core/time/clock.hpp"
#include "core/async/deadline_race.hpp"
#include "support/async.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using ombrel::core::Channel;
using ombrel::core::Clock;
using ombrel::core::ManualClock;

// The form the helper replaces, kept here as the reference for its endings.
template <class T>
asio::awaitable<std::optional<T>> operator_race(asio::awaitable<T> op, Clock& clock, Clock::MonoTime deadline) {
  auto raced = co_await (std::move(op) || clock.sleep_until(deadline));
  if (raced.index() == 0) co_return std::move(std::get<0>(raced));
  co_return std::nullopt;
}

enum class Form { operators, helper };

template <class T>
asio::awaitable<std::optional<T>> race(Form form, asio::awaitable<T> op, Clock& clock, Clock::MonoTime deadline) {
  if (form == Form::operators) return operator_race(std::move(op), clock, deadline);
  return ombrel::core::before_deadline(std::move(op), clock, deadline);
}

template <class T>
struct RaceEnding {
  bool done = false;
  std::optional<T> value;  // what the race gave back (nullopt: the deadline)
  std::exception_ptr error;
};

// Starts the race on `io` with `signal` as its outer cancellation.
template <class T>
void start_race(asio::io_context& io, asio::awaitable<std::optional<T>> task, asio::cancellation_signal& signal,
                RaceEnding<T>& out) {
  asio::co_spawn(io, std::move(task),
                 asio::bind_cancellation_slot(signal.slot(), [&out](std::exception_ptr e, std::optional<T> v) {
                   out.done = true;
                   out.error = e;
                   out.value = std::move(v);
                 }));
}

asio::awaitable<std::optional<int>> failing_receive() {
  throw std::runtime_error("op failed");
  co_return std::nullopt;
}

// An operation that reports its cancellation as a value, and only after a few
// turns of the loop, so the cancelled timer side of the race finishes first.
asio::awaitable<std::tuple<boost::system::error_code>> slow_to_stop_wait() {
  co_await asio::this_coro::throw_if_cancelled(false);
  asio::steady_timer never(co_await asio::this_coro::executor, std::chrono::hours(24));
  auto waited = co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
  for (int i = 0; i < 3; ++i)
    co_await asio::post(co_await asio::this_coro::executor, asio::as_tuple(asio::use_awaitable));
  co_return waited;
}

class DeadlineRace : public ::testing::TestWithParam<Form> {
 protected:
  asio::io_context io;
  ManualClock clock;
  asio::cancellation_signal outer;
  Clock::MonoTime deadline() const { return clock.mono_now() + 5s; }
};

TEST_P(DeadlineRace, OperationFirstGivesItsValue) {
  Channel<int> ready(1);
  ready.try_send(7);
  RaceEnding<std::optional<int>> at_once;
  start_race(io, race(GetParam(), ready.receive(), clock, deadline()), outer, at_once);
  ombrel::test::poll(io);
  ASSERT_TRUE(at_once.done);
  EXPECT_FALSE(at_once.error);
  EXPECT_EQ(at_once.value, std::optional<std::optional<int>>(7));

  Channel<int> later(1);
  RaceEnding<std::optional<int>> waited;
  start_race(io, race(GetParam(), later.receive(), clock, deadline()), outer, waited);
  ombrel::test::poll(io);
  EXPECT_EQ(clock.sleeper_count(), 1u);
  later.try_send(9);
  ombrel::test::poll(io);
  ASSERT_TRUE(waited.done);
  EXPECT_FALSE(waited.error);
  EXPECT_EQ(waited.value, std::optional<std::optional<int>>(9));
  EXPECT_EQ(clock.sleeper_count(), 0u) << "the timer side was not stopped";
}

TEST_P(DeadlineRace, DeadlineFirstCancelsTheOperation) {
  Channel<int> idle(1);
  RaceEnding<std::optional<int>> ending;
  start_race(io, race(GetParam(), idle.receive(), clock, deadline()), outer, ending);
  ombrel::test::poll(io);
  clock.advance(4s);
  ombrel::test::poll(io);
  EXPECT_FALSE(ending.done) << "ended before its deadline";
  clock.advance(1s);
  ombrel::test::poll(io);
  ASSERT_TRUE(ending.done);
  EXPECT_FALSE(ending.error);
  EXPECT_EQ(ending.value, std::nullopt);
  // The receive is gone: a value sent now stays in the channel.
  idle.try_send(3);
  EXPECT_EQ(idle.try_receive(), std::optional<int>(3));
}

TEST_P(DeadlineRace, FailedOperationWaitsForTheDeadline) {
  RaceEnding<std::optional<int>> ending;
  start_race(io, race(GetParam(), failing_receive(), clock, deadline()), outer, ending);
  ombrel::test::poll(io);
  EXPECT_FALSE(ending.done);
  clock.advance(5s);
  ombrel::test::poll(io);
  ASSERT_TRUE(ending.done);
  EXPECT_FALSE(ending.error);
  EXPECT_EQ(ending.value, std::nullopt);
}

TEST_P(DeadlineRace, OuterCancellationEndsAsTheOperatorFormDoes) {
  // An operation that throws when cancelled: the race throws.
  Channel<int> idle(1);
  RaceEnding<std::optional<int>> thrown;
  start_race(io, race(GetParam(), idle.receive(), clock, deadline()), outer, thrown);
  ombrel::test::poll(io);
  outer.emit(asio::cancellation_type::terminal);
  ombrel::test::poll(io);
  ASSERT_TRUE(thrown.done);
  ASSERT_TRUE(thrown.error);
  EXPECT_THROW(std::rethrow_exception(thrown.error), asio::multiple_exceptions);
  EXPECT_EQ(clock.sleeper_count(), 0u);

  // One that reports its cancellation as a value, after the timer side has
  // ended: that value, never a deadline.
  asio::cancellation_signal outer2;
  RaceEnding<std::tuple<boost::system::error_code>> reported;
  start_race(io, race(GetParam(), slow_to_stop_wait(), clock, deadline()), outer2, reported);
  ombrel::test::poll(io);
  outer2.emit(asio::cancellation_type::terminal);
  ombrel::test::poll(io);
  ASSERT_TRUE(reported.done);
  EXPECT_FALSE(reported.error);
  ASSERT_TRUE(reported.value.has_value()) << "a cancelled wait was taken for a deadline";
  EXPECT_EQ(std::get<0>(*reported.value), asio::error::operation_aborted);
}

INSTANTIATE_TEST_SUITE_P(BothForms, DeadlineRace, ::testing::Values(Form::operators, Form::helper),
                         [](const auto& info) {
                           return std::string(info.param == Form::operators ? "OperatorForm" : "Helper");
                         });

}  // namespace
