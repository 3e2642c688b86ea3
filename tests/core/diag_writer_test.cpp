#include "core/diag_writer.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/time/clock.hpp"
#include "core/files/fs.hpp"

namespace {

using namespace ombrel::core;
using namespace std::chrono_literals;

// A sink that can be held shut, as a pipe nobody reads: while held it takes
// nothing and says so once its wait is over.
struct SinkState {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  int attempts = 0;
  std::string written;

  void hold(bool on) {
    std::lock_guard lock(mutex);
    held = on;
    changed.notify_all();
  }
  // Waits until the writer has tried to write `n` times in all.
  bool wait_attempts(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 30s, [&] { return attempts >= n; });
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    std::istringstream split(written);
    for (std::string line; std::getline(split, line);) out.push_back(line);
    return out;
  }
};

class HeldSink final : public DiagSink {
 public:
  explicit HeldSink(std::shared_ptr<SinkState> s) : s_(std::move(s)) {}
  std::optional<std::size_t> write(std::string_view data, std::chrono::milliseconds wait) override {
    std::unique_lock lock(s_->mutex);
    ++s_->attempts;
    s_->changed.notify_all();
    if (!s_->changed.wait_for(lock, wait, [&] { return !s_->held; })) return 0;
    s_->written.append(data);
    return data.size();
  }

 private:
  std::shared_ptr<SinkState> s_;
};

void plain_line(std::string_view line, std::string& out) {
  out.append(line);
  out.push_back('\n');
}

struct Fixture {
  explicit Fixture(DiagWriterLimits limits = {}) : writer(clock, plain_line, limits) {
    writer.start(std::make_unique<HeldSink>(sink));
  }
  ManualClock clock;
  std::shared_ptr<SinkState> sink = std::make_shared<SinkState>();
  DiagWriter writer;
};

TEST(DiagWriter, KeepsEachThreadsOrderAndFormatsOnItsThread) {
  Fixture f;
  constexpr int kLines = 5000;
  auto produce = [&](char who) {
    for (int i = 0; i < kLines; ++i) {
      EXPECT_EQ(f.writer.submit(std::string(1, who) + std::to_string(i)), DiagSubmit::queued);
    }
  };
  std::thread other(produce, 'b');
  produce('a');
  other.join();
  ASSERT_TRUE(f.writer.flush());

  int next[2] = {0, 0};
  for (const auto& line : f.sink->lines()) {
    const int who = line[0] - 'a';
    ASSERT_TRUE(who == 0 || who == 1) << line;
    EXPECT_EQ(line.substr(1), std::to_string(next[who])) << "out of order";
    ++next[who];
  }
  EXPECT_EQ(next[0], kLines);
  EXPECT_EQ(next[1], kLines);
}

// A full queue drops lines and counts them; the count is said once writing
// works again, where the drops happened, and no more than once a minute.
TEST(DiagWriter, DropsWhatDoesNotFitAndSaysSoOnceAMinute) {
  Fixture f({.max_lines = 4});
  f.sink->hold(true);
  ASSERT_EQ(f.writer.submit("first"), DiagSubmit::queued);
  ASSERT_TRUE(f.sink->wait_attempts(1));  // "first" is taken; the queue is empty again
  for (int i = 1; i <= 10; ++i) {
    EXPECT_EQ(f.writer.submit("flood " + std::to_string(i)), i <= 4 ? DiagSubmit::queued : DiagSubmit::dropped);
  }
  f.sink->hold(false);
  ASSERT_TRUE(f.writer.flush());
  EXPECT_EQ(f.sink->lines(), (std::vector<std::string>{"first", "flood 1", "flood 2", "flood 3", "flood 4",
                                                        "[WARN] 6 diagnostic lines dropped"}));

  // Within the minute the next drops are only counted...
  f.sink->hold(true);
  const int tried = f.sink->attempts;
  f.writer.submit("second");
  ASSERT_TRUE(f.sink->wait_attempts(tried + 1));
  for (int i = 0; i < 7; ++i) f.writer.submit("more");
  f.sink->hold(false);
  ASSERT_TRUE(f.writer.flush());
  f.writer.submit("still within the minute");
  ASSERT_TRUE(f.writer.flush());
  EXPECT_EQ(f.sink->lines().back(), "still within the minute");

  // ...and said, before what came after them, once it has passed.
  f.clock.advance(1min);
  f.writer.submit("later");
  ASSERT_TRUE(f.writer.flush());
  const auto lines = f.sink->lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[lines.size() - 2], "[WARN] 3 diagnostic lines dropped");
  EXPECT_EQ(lines.back(), "later");
}

// Long lines fill the queue by their bytes long before its line count.
TEST(DiagWriter, BoundsTheQueueInBytes) {
  Fixture f({.max_lines = 1000, .max_bytes = 1000});
  f.sink->hold(true);
  f.writer.submit("first");
  ASSERT_TRUE(f.sink->wait_attempts(1));
  int queued = 0;
  for (int i = 0; i < 10; ++i) queued += f.writer.submit(std::string(300, 'x')) == DiagSubmit::queued;
  EXPECT_EQ(queued, 3);
  f.sink->hold(false);
  ASSERT_TRUE(f.writer.flush());
  EXPECT_EQ(f.sink->lines().back(), "[WARN] 7 diagnostic lines dropped");
}

TEST(DiagWriter, StopWritesOutWhatIsQueuedThenLeavesLinesToTheirCaller) {
  Fixture f;
  for (int i = 0; i < 100; ++i) f.writer.submit("line " + std::to_string(i));
  f.writer.stop();
  const auto lines = f.sink->lines();
  ASSERT_EQ(lines.size(), 100u);
  EXPECT_EQ(lines.back(), "line 99");
  EXPECT_EQ(f.writer.submit("after"), DiagSubmit::not_running);
  EXPECT_TRUE(f.writer.flush());
}

// A sink that never drains cannot hold the stop past its bound, which the
// writer keeps by its clock: the stop returns once that clock has passed it,
// and what was left, or comes later, is dropped rather than left to block its
// caller.
TEST(DiagWriter, StopGivesUpOnASinkThatNeverDrains) {
  Fixture f;
  f.sink->hold(true);
  f.writer.submit("stuck");
  ASSERT_TRUE(f.sink->wait_attempts(1));
  f.writer.submit("queued behind it");

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    f.writer.stop();
    stopped = true;
  });
  // Time moves only when told: move it on until the stop has come back.
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!stopped && std::chrono::steady_clock::now() < give_up) {
    f.clock.advance(1s);
    std::this_thread::sleep_for(10ms);
  }
  const bool returned = stopped;
  f.sink->hold(false);  // lets a stop that did not return finish before the verdict
  stopper.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(f.sink->lines().empty());
  EXPECT_EQ(f.writer.submit("after"), DiagSubmit::dropped);
}

// Standard error as a pipe nobody reads: the descriptor's sink takes what
// fits, then says there is no room instead of blocking, and takes more once
// the pipe is read.
TEST(DiagWriter, DescriptorSinkNeverBlocksOnAFullPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  auto sink = make_fd_diag_sink(write_end.get());
  const std::string block(64 * 1024, 'x');
  std::size_t taken = 0;
  for (;;) {
    const auto n = sink->write(block, 1ms);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    taken += *n;
  }
  EXPECT_GT(taken, 0u);
  char buf[65536];
  ASSERT_GT(::read(read_end.get(), buf, sizeof buf), 0);
  const auto again = sink->write("more\n", 1ms);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 5u);
}

}  // namespace
