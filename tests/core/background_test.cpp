#include "core/runtime/background.hpp"
#include "core/diag.hpp"

#include "support/async.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace ombrel::core {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Seconds since the clock's start at which each pass began.
struct PassLog {
  explicit PassLog(ManualClock& c) : clock(c), start(c.mono_now()) {}
  ManualClock& clock;
  Clock::MonoTime start;
  std::vector<long> starts;

  void note() {
    starts.push_back(std::chrono::duration_cast<std::chrono::seconds>(clock.mono_now() - start).count());
  }
};

// Moves the clock one second at a time, letting due work run after each step.
void advance_seconds(asio::io_context& io, ManualClock& clock, int seconds) {
  for (int i = 0; i < seconds; ++i) {
    clock.advance(1s);
    test::poll(io);
  }
}

TEST(PeriodicTask, KeepsItsGridAndFiresOnceAfterAnOverrunningPass) {
  asio::io_context io;
  ManualClock clock;
  PassLog log{clock};
  int calls = 0;
  spawn_periodic(io.get_executor(), "sweep", clock, 30s, [&]() -> asio::awaitable<void> {
    log.note();
    // The second pass outlasts two and a half periods.
    if (++calls == 2) co_await clock.sleep_for(75s);
  });

  test::poll(io);
  EXPECT_EQ(log.starts, (std::vector<long>{0})) << "the first pass runs at once";
  advance_seconds(io, clock, 29);
  EXPECT_EQ(log.starts.size(), 1u);
  advance_seconds(io, clock, 1);
  EXPECT_EQ(log.starts, (std::vector<long>{0, 30}));

  // The pass started at 30 ends at 105; the ticks due at 60 and 90 collapse
  // into one pass at once, and the grid goes on at 120.
  advance_seconds(io, clock, 75);
  EXPECT_EQ(log.starts, (std::vector<long>{0, 30, 105}));
  advance_seconds(io, clock, 14);
  EXPECT_EQ(log.starts.size(), 3u);
  advance_seconds(io, clock, 1);
  EXPECT_EQ(log.starts, (std::vector<long>{0, 30, 105, 120}));
}

class DiagCapture {
 public:
  DiagCapture() {
    set_diag_redactor([this](std::string_view line) {
      lines.emplace_back(line);
      return std::string(line);
    });
  }
  ~DiagCapture() { set_diag_redactor({}); }
  std::vector<std::string> lines;
};

TEST(PeriodicTask, AFailingPassIsReportedAndTheScheduleGoesOn) {
  DiagCapture diag;
  asio::io_context io;
  ManualClock clock;
  int calls = 0;
  spawn_periodic(io.get_executor(), "tab-maintenance", clock, 5s, [&]() -> asio::awaitable<void> {
    if (++calls == 1) throw std::runtime_error("tab file unreadable");
    co_return;
  });
  test::poll(io);
  advance_seconds(io, clock, 10);
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(diag.lines.size(), 1u);
  EXPECT_EQ(diag.lines[0], "[tab-maintenance] periodic pass failed: tab file unreadable");
}

TEST(BackgroundTask, RunsOnceAndReportsAFailure) {
  DiagCapture diag;
  asio::io_context io;
  int runs = 0;
  spawn_background(io.get_executor(), "launch-retry", [&]() -> asio::awaitable<void> {
    ++runs;
    throw std::runtime_error("store closed");
    co_return;
  });
  test::poll(io);
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(diag.lines.size(), 1u);
  EXPECT_EQ(diag.lines[0], "[launch-retry] background task failed: store closed");
}

}  // namespace
}  // namespace ombrel::core
