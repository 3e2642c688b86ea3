#pragma once

// A connected pair of broker sockets served by a context thread of their own,
// with a manual clock: `near` is the end under test, `far` the peer the test
// drives synchronously from its own thread.

#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <fstream>
#include <string>
#include <string_view>

#include "brokers/frames.hpp"
#include "core/time/clock.hpp"
#include "support/async.hpp"
#include "support/wait.hpp"

namespace ombrel::brokers::test_wire {

using namespace std::chrono_literals;

// Resident memory of this process.
inline std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// 2023-11-14T22:13:20Z.
inline constexpr std::int64_t kNow = 1'700'000'000;

// A 32-byte transport key.
inline const std::string kKey = "0123456789abcdef0123456789ABCDEF";

inline std::string prefixed(std::string_view body) {
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  out.append(body);
  return out;
}

class SocketPairTest : public ::testing::Test {
 protected:
  SocketPairTest() { boost::asio::local::connect_pair(near, far); }

  // Runs `task` on the context thread and waits for its outcome.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return test::get(ctx.spawn(std::move(task)));
  }

  void send_raw(std::string_view bytes) { boost::asio::write(far, boost::asio::buffer(bytes.data(), bytes.size())); }
  void send_frame(std::string_view body) { send_raw(prefixed(body)); }

  // What is left unread on `near`'s side, read without waiting.
  std::size_t unread_on_near() {
    return ctx.call([this] { return near.available(); });
  }

  // Waits until the end under test sleeps on its deadline, then moves the
  // clock by `d`.
  void advance_once_waiting(core::Clock::Duration d) {
    test::wait_or_throw([this] { return clock.sleeper_count() > 0; }, "a deadline to be armed");
    clock.advance(d);
  }

  core::ManualClock clock{core::Clock::WallTime(std::chrono::seconds(kNow))};
  test::ContextThread ctx;
  BrokerSocket near{ctx.io()};
  BrokerSocket far{ctx.io()};
};

}  // namespace ombrel::brokers::test_wire
