// The sessions service's own work: background tasks start only between
// start() and stop(), stop() cancels them and waits for their end, and two
// services share nothing.

#include "sessions/service.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>

#include "core/time/clock.hpp"
#include "sessions/session_fixture.hpp"
#include "support/layout.hpp"
#include "support/async.hpp"
#include "support/wait.hpp"
#include "support/service_context.hpp"

namespace ombrel::sessions {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Sets its flag when the task's frame lets go of it, however the task ends.
struct EndMark {
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
  ~EndMark() { *ended = true; }
};

class Service : public ::testing::Test {
 protected:
  std::shared_ptr<SessionsService> make() {
    auto store = store::make_store_handle(store::default_app_store());
    return std::make_shared<SessionsService>(store, test::handle_committer(store), test::sessions_config_from_environment(),
                                             ombrel::test::service_context_on(clock));
  }
  // A task that sleeps on the manual clock until stopped; `ended` turns true
  // when it is gone.
  core::BackgroundPass sleeper(std::shared_ptr<std::atomic<bool>>& ended) {
    auto mark = std::make_shared<EndMark>();
    ended = mark->ended;
    return [this, mark]() -> asio::awaitable<void> { co_await clock.sleep_for(1h); };
  }

  core::ManualClock clock;
  test::ContextThread thread;
};

TEST_F(Service, BackgroundWorkRunsBetweenStartAndStop) {
  auto service = make();
  std::shared_ptr<std::atomic<bool>> before;
  EXPECT_FALSE(service->spawn("sessions", sleeper(before))) << "not started yet";
  EXPECT_TRUE(*before) << "a refused task is dropped";

  service->start(thread.executor());
  std::shared_ptr<std::atomic<bool>> running;
  ASSERT_TRUE(service->spawn("sessions", sleeper(running)));
  test::wait_until([&] { return clock.sleeper_count() == 1; });
  EXPECT_EQ(service->background_task_count(), 1u);
  EXPECT_FALSE(*running);

  testing::internal::CaptureStderr();
  service->stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a cancelled task ends quietly";
  EXPECT_EQ(service->background_task_count(), 0u) << "stop() waits for the end";
  EXPECT_TRUE(*running);

  std::shared_ptr<std::atomic<bool>> after;
  EXPECT_FALSE(service->spawn("sessions", sleeper(after))) << "stopped for good";
  service->start(thread.executor());
  EXPECT_FALSE(service->spawn("sessions", sleeper(after))) << "a stopped service does not start again";
}

TEST_F(Service, AFailedTaskIsReportedUnderItsName) {
  auto service = make();
  service->start(thread.executor());
  testing::internal::CaptureStderr();
  ASSERT_TRUE(service->spawn("sessions", []() -> asio::awaitable<void> {
    throw std::runtime_error("state database vanished");
    co_return;
  }));
  test::wait_until([&] { return service->background_task_count() == 0; });
  thread.call([] {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[sessions] background task failed: state database vanished\n");
  service->stop();
}

// Two services over one store: each keeps its own list slot and discovery
// entries, so one test's (or one server's) caches never answer for another.
TEST_F(Service, TwoServicesShareNothing) {
  auto a = make();
  auto b = make();
  const SessionListKey key{std::nullopt, std::nullopt, false};
  a->list_cache().store(key, {test::make_session("x", "x", 1)}, clock.mono_now() + 5s, a->list_cache().generation());
  EXPECT_TRUE(a->list_cache().lookup(key, clock.mono_now()));
  EXPECT_FALSE(b->list_cache().lookup(key, clock.mono_now()));

  const DiscoveryKey home = make_discovery_key("/home/op", std::nullopt);
  a->discovery().store_cache(home, {}, clock.mono_now());
  a->discovery().record_outcome("degraded");
  EXPECT_EQ(a->discovery().cache_size(), 1u);
  EXPECT_EQ(b->discovery().cache_size(), 0u);
  EXPECT_EQ(b->discovery().last_outcome(), "unknown");
  a->clear_chat_v3_cache();
  EXPECT_EQ(a->discovery().cache_size(), 0u);
}

// A listing read before an invalidation may miss the change that caused it,
// so it does not fill the slot; one read after does.
TEST_F(Service, AListingOvertakenByAnInvalidationIsNotKept) {
  auto service = make();
  const SessionListKey key{std::nullopt, std::nullopt, false};
  const std::uint64_t read_before = service->list_cache().generation();
  service->invalidate_session_list_cache();
  service->list_cache().store(key, {test::make_session("x", "x", 1)}, clock.mono_now() + 5s, read_before);
  EXPECT_FALSE(service->list_cache().lookup(key, clock.mono_now()));
  service->list_cache().store(key, {test::make_session("x", "x", 1)}, clock.mono_now() + 5s,
                              service->list_cache().generation());
  EXPECT_TRUE(service->list_cache().lookup(key, clock.mono_now()));
}

}  // namespace
}  // namespace ombrel::sessions
