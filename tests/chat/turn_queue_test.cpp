#include "chat/finish/turn_queue.hpp"

#include <gtest/gtest.h>

#include <future>

#include "chat/supervise/output_pump.hpp"
#include "runs/cancel_registry.hpp"
#include "support/async.hpp"
#include "support/wait.hpp"

using namespace ombrel;
using namespace ombrel::chat;

namespace {

bool ready(std::future<TurnEntry>& f) { return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }

struct Fixture {
  test::ContextThread ctx;
  core::ManualClock clock;

  std::future<TurnEntry> enter(TurnQueue& queue, const std::shared_ptr<TurnPlace>& place,
                               std::optional<core::Clock::Duration> limit = std::nullopt) {
    TurnWaitOptions options;
    options.clock = &clock;
    if (limit) options.deadline = clock.mono_now() + *limit;
    return ctx.spawn(queue.enter(*place, std::move(options)));
  }
  // Everything already woken on the context has run by the time this returns.
  void settle() {
    ctx.call([] {});
  }
  void drop(std::shared_ptr<TurnPlace>& place) {
    ctx.call([&] { place.reset(); });
  }
};

TEST(TurnQueue, AChatsRunsGoOneAtATimeInTheOrderTakenWhileOtherChatsGoOn) {
  Fixture f;
  TurnQueue queue(8);
  auto first = queue.join("chat-a");
  auto second = queue.join("chat-a");
  auto third = queue.join("chat-a");
  auto other = queue.join("chat-b");
  EXPECT_EQ(first->ahead_when_taken(), 0u);
  EXPECT_EQ(third->ahead_when_taken(), 2u);

  // Asked for in reverse: the line decides, not who asks first.
  auto third_in = f.enter(queue, third);
  auto second_in = f.enter(queue, second);
  auto other_in = f.enter(queue, other);
  auto first_in = f.enter(queue, first);
  EXPECT_EQ(test::get(first_in), TurnEntry::entered);
  EXPECT_EQ(test::get(other_in), TurnEntry::entered);
  f.settle();
  EXPECT_FALSE(ready(second_in));
  EXPECT_FALSE(ready(third_in));

  f.drop(first);
  EXPECT_EQ(test::get(second_in), TurnEntry::entered);
  f.settle();
  EXPECT_FALSE(ready(third_in));
  EXPECT_EQ(queue.line_length("chat-a"), 2u);
  f.drop(second);
  EXPECT_EQ(test::get(third_in), TurnEntry::entered);
  f.drop(third);
  f.drop(other);
  EXPECT_EQ(queue.line_length("chat-a"), 0u);
  EXPECT_EQ(queue.free_slots(), 8u);
}

TEST(TurnQueue, BeyondTheLimitRunsWaitForASlotInTheOrderTheyAsked) {
  Fixture f;
  TurnQueue queue(2);
  std::vector<std::shared_ptr<TurnPlace>> places;
  for (const char* chat : {"a", "b", "c", "d"}) places.push_back(queue.join(chat));
  std::vector<std::future<TurnEntry>> entered;
  for (auto& place : places) {
    entered.push_back(f.enter(queue, place));
    f.settle();
  }
  EXPECT_EQ(test::get(entered[0]), TurnEntry::entered);
  EXPECT_EQ(test::get(entered[1]), TurnEntry::entered);
  EXPECT_FALSE(ready(entered[2]));
  EXPECT_FALSE(ready(entered[3]));
  EXPECT_EQ(queue.free_slots(), 0u);

  // A turn of no chat's line (a session's title) queues for a slot too.
  auto title = f.ctx.spawn(queue.slot());
  f.drop(places[1]);
  EXPECT_EQ(test::get(entered[2]), TurnEntry::entered);
  f.settle();
  EXPECT_FALSE(ready(entered[3]));
  f.drop(places[0]);
  EXPECT_EQ(test::get(entered[3]), TurnEntry::entered);
  f.settle();
  EXPECT_NE(title.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  f.drop(places[2]);
  EXPECT_TRUE(static_cast<bool>(test::get(title)));
}

TEST(TurnQueue, AStopEndsTheChatsWaitingRunsAndLeavesTheRunningOneAndLaterSends) {
  Fixture f;
  TurnQueue queue(1);
  auto running = queue.join("chat");
  auto queued = queue.join("chat");
  auto elsewhere = queue.join("other");  // waits for the one slot
  EXPECT_EQ(test::get(f.enter(queue, running)), TurnEntry::entered);
  auto queued_in = f.enter(queue, queued);
  auto elsewhere_in = f.enter(queue, elsewhere);
  f.settle();

  EXPECT_FALSE(queue.stop_chat("nobody"));
  EXPECT_TRUE(queue.stop_chat("chat"));
  EXPECT_EQ(test::get(queued_in), TurnEntry::stopped);
  EXPECT_TRUE(running->entered());
  EXPECT_EQ(test::get(f.enter(queue, running)), TurnEntry::entered);
  // Only the running place is left waiting to be let go of: nothing waits.
  EXPECT_FALSE(queue.stop_chat("chat"));
  f.settle();
  EXPECT_FALSE(ready(elsewhere_in));

  // A send after the stop is a new run, not stopped.
  auto later = queue.join("chat");
  auto later_in = f.enter(queue, later);
  f.drop(queued);
  f.drop(running);
  EXPECT_EQ(test::get(elsewhere_in), TurnEntry::entered);
  f.drop(elsewhere);
  EXPECT_EQ(test::get(later_in), TurnEntry::entered);
}

TEST(TurnQueue, AStopWhileWaitingForASlotGivesUpTheSlotsQueueAndACancelRegistryStopReachesIt) {
  Fixture f;
  TurnQueue queue(1);
  runs::RunCancelRegistry cancels;
  cancels.set_waiting_stop([queue](std::string_view chat) mutable { return queue.stop_chat(chat); });
  auto busy = queue.join("busy");
  EXPECT_EQ(test::get(f.enter(queue, busy)), TurnEntry::entered);
  auto first = queue.join("chat");   // first of its line, waiting for the slot
  auto behind = queue.join("next");  // behind it in the slot's queue
  auto first_in = f.enter(queue, first);
  f.settle();
  auto behind_in = f.enter(queue, behind);
  f.settle();

  EXPECT_FALSE(cancels.request_stop("quiet"));
  EXPECT_TRUE(cancels.request_stop("chat"));
  EXPECT_EQ(test::get(first_in), TurnEntry::stopped);
  f.drop(busy);
  EXPECT_EQ(test::get(behind_in), TurnEntry::entered);
  f.drop(behind);
  f.drop(first);
  EXPECT_EQ(queue.free_slots(), 1u);

  // A running turn's flag is still set as before.
  auto flag = cancels.register_flag("chat");
  EXPECT_TRUE(cancels.request_stop("chat"));
  EXPECT_TRUE(flag->load());
}

TEST(TurnQueue, AWaitPastItsDeadlineExpiresAndTicksWhileItWaits) {
  Fixture f;
  TurnQueue queue(1);
  auto running = queue.join("chat");
  EXPECT_EQ(test::get(f.enter(queue, running)), TurnEntry::entered);
  auto queued = queue.join("chat");
  int ticks = 0;
  TurnWaitOptions options;
  options.clock = &f.clock;
  options.deadline = f.clock.mono_now() + std::chrono::seconds(100);
  options.tick = std::chrono::seconds(20);
  options.on_tick = [&ticks] { ++ticks; };
  auto queued_in = f.ctx.spawn(queue.enter(*queued, std::move(options)));
  test::wait_or_throw([&] { return f.clock.sleeper_count() == 1; }, "the wait's timer");
  for (int i = 0; i < 4; ++i) {
    f.clock.advance(std::chrono::seconds(20));
    test::wait_or_throw([&] { return f.clock.sleeper_count() == 1; }, "the next tick");
  }
  f.settle();
  EXPECT_EQ(ticks, 4);
  EXPECT_FALSE(ready(queued_in));
  f.clock.advance(std::chrono::seconds(20));
  EXPECT_EQ(test::get(queued_in), TurnEntry::expired);
  EXPECT_FALSE(queued->entered());
  // Its place goes with it; the line moves on.
  f.drop(queued);
  f.drop(running);
  EXPECT_EQ(queue.line_length("chat"), 0u);
}

TEST(TurnQueue, TheLimitSettingTakesAWholeNumberFromOneTo1024) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::size_t> limit;  // none: refused
  } cases[] = {
      {std::nullopt, kDefaultMaxAgentTurns},
      {"", kDefaultMaxAgentTurns},
      {"  ", kDefaultMaxAgentTurns},
      {" 30 ", 30},
      {"1", 1},
      {"1024", 1024},
      {"0", std::nullopt},
      {"1025", std::nullopt},
      {"-2", std::nullopt},
      {"+4", std::nullopt},
      {"4.5", std::nullopt},
      {"eight", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {std::string("\xff", 1), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = max_agent_turns_setting(c.value);
    const std::string shown = c.value ? "'" + *c.value + "'" : "unset";
    if (c.limit) {
      ASSERT_TRUE(got) << shown;
      EXPECT_EQ(*got, *c.limit) << shown;
    } else {
      ASSERT_FALSE(got) << shown;
      EXPECT_EQ(got.error().message, "OMBREL_MAX_AGENT_TURNS must be a whole number from 1 to 1024") << shown;
    }
  }
}

TEST(ServiceCapture, AppendsStopAtTheBoundOnACharacterBoundary) {
  std::string text = "ab";
  EXPECT_EQ(append_within(text, "cd", 5), 0u);
  EXPECT_EQ(text, "abcd");
  EXPECT_EQ(append_within(text, "\xc3\xa9z", 5), 3u);  // "é" would straddle the bound
  EXPECT_EQ(text, "abcd");
  EXPECT_EQ(append_within(text, "xyz", 5), 2u);
  EXPECT_EQ(text, "abcdx");
  EXPECT_EQ(append_within(text, "more", 5), 4u);
  EXPECT_EQ(text, "abcdx");
}

}  // namespace
