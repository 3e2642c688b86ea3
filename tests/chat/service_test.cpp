#include "chat/service.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "core/time/clock.hpp"
#include "runs/events/run_event_append.hpp"
#include "store/store_fixture.hpp"
#include "support/async.hpp"
#include "support/chat_service.hpp"
#include "support/wait.hpp"
#include "support/service_context.hpp"

namespace ombrel::chat {
namespace {

using ombrel::test::StoreEnv;

// What one service keeps, another never sees: its live runs, stop
// requests, send locks, service sessions and the events of its store.
TEST(ChatServiceTest, TwoServicesShareNothing) {
  StoreEnv first_store, second_store;
  auto first = test::make_chat_service(first_store.service);
  auto second = test::make_chat_service(second_store.service);

  core::ManualClock clock;
  first->live_runs().touch("run-1", clock);
  EXPECT_TRUE(first->live_runs().is_live("run-1", clock));
  EXPECT_FALSE(second->live_runs().is_live("run-1", clock));

  auto flag = first->cancels().register_flag("chat-1");
  EXPECT_FALSE(second->cancels().request_stop("chat-1"));
  EXPECT_TRUE(first->cancels().request_stop("chat-1"));
  EXPECT_TRUE(flag->load());

  EXPECT_NE(first->send_locks().lock_for("chat-1"), second->send_locks().lock_for("chat-1"));

  first->service_sessions().store_session(1000, "native", "svc", std::string("run-1"));
  EXPECT_EQ(second->service_sessions().session_count(), 0u);
  // Leaving the live runs takes the run's service sessions with it.
  first->live_runs().release("run-1");
  EXPECT_EQ(first->service_sessions().session_count(), 0u);

  auto heard_first = first->run_events().subscribe("run-1");
  auto heard_second = second->run_events().subscribe("run-1");
  test::run_sync(runs::append_run_event(*first, "run-1", "status", json::Value{{"phase", "x"}}, clock));
  auto event = heard_first.try_receive();
  ASSERT_TRUE(event && std::holds_alternative<records::ChatRunEvent>(*event));
  EXPECT_EQ(std::get<records::ChatRunEvent>(*event).run_id, "run-1");
  EXPECT_FALSE(heard_second.try_receive());
  auto stored = test::run_sync(second_store.service->store()->read());
  EXPECT_TRUE(stored->chat_run_events.empty());
}

// A touch keeps a run live for a minute; the test scale shortens that with
// the other long waits (never under a second), and a turn's hold outlasts it.
TEST(ChatServiceTest, LivenessFollowsTheTestScale) {
  struct Case {
    double scale;
    std::chrono::seconds live_for;
  };
  for (const Case c : {Case{1.0, std::chrono::seconds(60)}, Case{0.05, std::chrono::seconds(3)},
                       Case{0.001, std::chrono::seconds(1)}}) {
    SCOPED_TRACE(c.scale);
    StoreEnv env;
    ChatConfig config = test::chat_config_from_environment();
    config.duration_scale = c.scale;
    core::ManualClock clock;
    auto chat = std::make_shared<ChatService>(ombrel::test::service_context_on(clock), env.service, nullptr, config, ChatLaunchDeps{});
    chat->live_runs().touch("touched", clock);
    chat->live_runs().touch("held", clock);
    auto hold = chat->live_runs().hold("held");
    clock.advance(c.live_for);
    EXPECT_TRUE(chat->live_runs().is_live("touched", clock));
    clock.advance(std::chrono::seconds(1));
    EXPECT_FALSE(chat->live_runs().is_live("touched", clock));
    clock.advance(std::chrono::hours(1));
    EXPECT_TRUE(chat->live_runs().is_live("held", clock));
    hold.reset();
    EXPECT_FALSE(chat->live_runs().is_live("held", clock));
  }
}

TEST(ChatServiceTest, StopEndsTheRetryWorkerAtItsWait) {
  StoreEnv env;
  core::ManualClock clock;
  LaunchRetryDeps retry;
  retry.clock = &clock;
  retry.recover = [](ProviderRecoveryTurn, runs::ChatLauncher) -> boost::asio::awaitable<runs::ChatLaunchResult> {
    co_return std::unexpected(core::Error{"no run is due in an empty store"});
  };
  auto chat = test::make_chat_service(env.service, {}, retry);
  test::ContextThread ctx;
  ASSERT_TRUE(chat->start(ctx.executor()));
  test::wait_or_throw([&] { return clock.sleeper_count() == 1; }, "the first pass to end in the wait");
  chat->stop();
  test::wait_or_throw([&] { return clock.sleeper_count() == 0; }, "the worker to leave its wait");
  // Started again, it runs a fresh worker.
  ASSERT_TRUE(chat->start(ctx.executor()));
  test::wait_or_throw([&] { return clock.sleeper_count() == 1; }, "the second worker's wait");
  chat.reset();  // the service going stops its worker too
  test::wait_or_throw([&] { return clock.sleeper_count() == 0; }, "the worker to end with its service");
}

}  // namespace
}  // namespace ombrel::chat
