// The chat's stop: no turn starts once it began, every command-line child
// under supervision (and one that comes later) is asked to end, the drain
// ends with the last turn, and a drain that runs out of time wakes the
// approval readers still waiting on a child's socket.

#include "chat/supervise/turn_gate.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

#include "chat/route_errors.hpp"
#include "chat/service.hpp"
#include "core/time/clock.hpp"
#include "support/async.hpp"
#include "support/chat_service.hpp"
#include "support/wait.hpp"

namespace ombrel::chat {
namespace {

using namespace std::chrono_literals;

TEST(TurnGate, TheStopEndsEveryChildAndTheDrainEndsWithTheLastTurn) {
  TurnGate gate;
  auto early = gate.enter();
  std::optional<TurnGate::Turn> turn(gate.hold());
  EXPECT_FALSE(early->end_requested());
  EXPECT_FALSE(early->nudge().try_receive());

  gate.stop();
  EXPECT_TRUE(gate.stopping());
  EXPECT_TRUE(early->end_requested());
  EXPECT_TRUE(early->nudge().try_receive()) << "the supervision's wait is woken";
  // A child whose supervision starts after the stop ends at once.
  auto late = gate.enter();
  EXPECT_TRUE(late->end_requested());

  core::ManualClock clock;
  test::ContextThread ctx;
  auto drained = ctx.spawn(gate.drain(clock, 10s));
  test::wait_or_throw([&] { return clock.sleeper_count() == 1; }, "the drain waiting");
  EXPECT_EQ(drained.wait_for(0s), std::future_status::timeout);
  turn.reset();
  EXPECT_TRUE(test::get(drained));
  EXPECT_EQ(gate.turns(), 0u);
  // Nothing under way: a second drain has nothing to wait for.
  EXPECT_TRUE(test::run_sync(gate.drain(clock, 10s)));
}

TEST(TurnGate, ADrainOutOfTimeWakesTheReadersStillWaiting) {
  TurnGate gate;
  auto stuck = gate.enter();
  auto left = gate.enter();
  auto stuck_wake = core::WakeSignal::make();
  auto left_wake = core::WakeSignal::make();
  ASSERT_TRUE(stuck_wake && left_wake);
  stuck->set_reader_wake(*stuck_wake);
  left->set_reader_wake(*left_wake);
  gate.leave(left);
  TurnGate::Turn turn = gate.hold();
  gate.stop();

  core::ManualClock clock;
  test::ContextThread ctx;
  auto drained = ctx.spawn(gate.drain(clock, 10s));
  test::wait_or_throw([&] { return clock.sleeper_count() == 1; }, "the drain waiting");
  clock.advance(10s);
  EXPECT_FALSE(test::get(drained));
  EXPECT_TRUE((*stuck_wake)->raised());
  EXPECT_FALSE((*left_wake)->raised()) << "a child that left is none of the stop's business";
}

TEST(TurnGate, TheChatRefusesTurnsOnceItsStopBegan) {
  auto chat = test::make_chat_service();
  chat->stop_turns();
  runs::ChatLaunchRequest request;
  request.turn.agent_id = "kivo";
  request.content = "hello";
  auto result = test::run_sync(chat->launch(std::move(request)));
  ASSERT_FALSE(result);
  EXPECT_EQ(chat::kChatErrors.status(result.error().code), 503);
  EXPECT_EQ(result.error().message, kTurnRefusedWhileStopping);
  EXPECT_EQ(chat->turn_gate().turns(), 0u);
}

}  // namespace
}  // namespace ombrel::chat
