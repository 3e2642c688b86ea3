// A wait on a descriptor that another thread cuts short: data or the peer's
// end make it readable, a raised wake ends it even while the peer stays
// silent, and a raised wake outranks data.

#include "core/runtime/fd_wait.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace ombrel::core {
namespace {

using namespace std::chrono_literals;

struct Pair {
  UniqueFd ours;
  UniqueFd peer;
  Pair() {
    int sv[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
    ours.reset(sv[0]);
    peer.reset(sv[1]);
  }
};

TEST(WakeSignal, EndsAWaitThePeerNeverEnds) {
  Pair pair;
  auto wake = WakeSignal::make();
  ASSERT_TRUE(wake) << wake.error().message;
  auto waited = std::async(std::launch::async, [&] { return wait_readable(pair.ours.get(), **wake); });
  // The peer holds its end open and writes nothing.
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  (*wake)->raise();
  ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(waited.get(), FdReady::woken);
  EXPECT_TRUE((*wake)->raised());
  // A latch: later waits end at once too, even with data waiting.
  ASSERT_EQ(::write(pair.peer.get(), "x", 1), 1);
  EXPECT_EQ(wait_readable(pair.ours.get(), **wake), FdReady::woken);
  (*wake)->raise();
  EXPECT_TRUE((*wake)->raised());
}

TEST(WakeSignal, DataOrThePeersEndMakeTheDescriptorReadable) {
  auto wake = WakeSignal::make();
  ASSERT_TRUE(wake) << wake.error().message;
  {
    Pair pair;
    auto waited = std::async(std::launch::async, [&] { return wait_readable(pair.ours.get(), **wake); });
    ASSERT_EQ(::write(pair.peer.get(), "x", 1), 1);
    ASSERT_EQ(waited.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(waited.get(), FdReady::readable);
  }
  {
    Pair pair;
    pair.peer.reset();
    EXPECT_EQ(wait_readable(pair.ours.get(), **wake), FdReady::readable);
  }
  EXPECT_FALSE((*wake)->raised());
}

}  // namespace
}  // namespace ombrel::core
