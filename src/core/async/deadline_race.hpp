#pragma once

// An operation raced against a deadline: `co_await (op || clock.sleep_until(d))`
// without its usual cost. There the timer side loses nearly every race, and
// each loss is a cancelled sleep that throws and unwinds; here the timer side
// is Clock::wait_deadline, which ends a cancelled wait without an exception.
//
// The outcomes are those of the operator form: the operation's result when it
// succeeds first; nullopt when the deadline passes first (the operation is then
// cancelled) or the operation fails and the deadline passes after; and when
// the race itself is cancelled from outside, the operation's result if it
// still completes normally (as an as_tuple operation does), else the
// multiple_exceptions the operator form throws. A wait that was cancelled is
// never taken for a deadline that passed.
//
// Only for sources that race: this header brings in Asio's parallel groups.

#include "core/time/clock.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace ombrel::core {

namespace detail {

// A parallel group hands back a default-constructed value for an operation
// that threw, so a value that has none travels in an optional.
template <class T>
using RaceValue = std::conditional_t<std::is_default_constructible_v<T>, T, std::optional<T>>;

template <class T>
boost::asio::awaitable<RaceValue<T>> race_value(boost::asio::awaitable<T> op) {
  if constexpr (std::is_default_constructible_v<T>) {
    return op;
  } else {
    return [](boost::asio::awaitable<T> a) -> boost::asio::awaitable<RaceValue<T>> {
      co_return RaceValue<T>(co_await std::move(a));
    }(std::move(op));
  }
}

template <class T>
T race_take(RaceValue<T>& value) {
  if constexpr (std::is_default_constructible_v<T>) {
    return std::move(value);
  } else {
    return std::move(*value);
  }
}

// Which side the race went to, from the group's completion order and results.
enum class RaceEnd { op, deadline, failed };

inline RaceEnd race_end(std::size_t first, const std::exception_ptr& op_error, const std::exception_ptr& wait_error,
                        Clock::Waited waited) {
  const bool passed = !wait_error && waited == Clock::Waited::reached;
  if (first == 0) {
    if (!op_error) return RaceEnd::op;
    return passed ? RaceEnd::deadline : RaceEnd::failed;
  }
  if (passed) return RaceEnd::deadline;
  return op_error ? RaceEnd::failed : RaceEnd::op;
}

}  // namespace detail

template <class T>
boost::asio::awaitable<std::optional<T>> before_deadline(boost::asio::awaitable<T> op, Clock& clock,
                                                         Clock::MonoTime deadline) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  // A timer side that completes normally after being cancelled still counts
  // as a success to the group; that only happens once the operation has won
  // or the whole race is being cancelled, when nothing is left to cancel.
  auto [order, op_error, value, wait_error, waited] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, detail::race_value(std::move(op)), asio::deferred),
          asio::co_spawn(ex, clock.wait_deadline(deadline), asio::deferred))
          .async_wait(asio::experimental::wait_for_one_success(), asio::deferred);
  switch (detail::race_end(order[0], op_error, wait_error, waited)) {
    case detail::RaceEnd::op:
      co_return detail::race_take<T>(value);
    case detail::RaceEnd::deadline:
      co_return std::nullopt;
    case detail::RaceEnd::failed:
      break;
  }
  throw asio::multiple_exceptions(order[0] == 1 && wait_error ? wait_error : op_error);
}

}  // namespace ombrel::core
