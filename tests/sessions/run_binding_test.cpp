// Binding a run's agent platform session: the change, its durable event and
// the bounded wait for the save.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>

#include "core/time/clock.hpp"
#include "sessions/run_binding.hpp"
#include "store/app_store.hpp"
#include "store/logs/run_events.hpp"
#include "store/store_fixture.hpp"
#include "support/async.hpp"
#include "store/store_writes.hpp"

namespace {

namespace core = ombrel::core;
namespace records = ombrel::records;
namespace sessions = ombrel::sessions;
namespace store = ombrel::store;
using ombrel::test::at;
using ombrel::test::ContextThread;
using ombrel::test::run_sync;
using ombrel::test::StoreEnv;

struct BindEnv : StoreEnv {
  std::string run = ombrel::test::unique_id("bind");
  ombrel::runs::RunEventBroadcast live{16};
  BindEnv() {
    auto s = run_sync(service->store()->write(store::StoreWriteKey{}));
    s->chat_runs[run] = ombrel::test::chat_run(run, records::ChatRunStatus::running, at(1'000));
  }
  std::string bind(std::string run_id, std::string id, core::Clock& clock = core::real_clock()) {
    testing::internal::CaptureStderr();
    run_sync(sessions::bind_native_session(service, live, std::move(run_id), std::move(id), clock));
    return testing::internal::GetCapturedStderr();
  }
  std::size_t logged() {
    auto events = store::load_run_events(store_path, run);
    return events ? events->size() : 0;
  }
};

TEST(BindNativeSession, RecordsOnceAndLogsTheChange) {
  BindEnv env;
  auto published = env.live.subscribe(env.run);
  EXPECT_EQ(env.bind(env.run, "   "), "") << "a blank id does nothing";

  std::string err = env.bind(env.run, " 20250101_000000_abcdef ");
  EXPECT_NE(err.find("phase=store_lock_wait ms="), std::string::npos);
  EXPECT_EQ(err.find("[chat-run]"), std::string::npos) << err;
  EXPECT_EQ(env.logged(), 1u);
  {
    auto view = run_sync(env.service->store()->read());
    EXPECT_EQ(view->chat_runs.at(env.run).native_session_id_actual, "20250101_000000_abcdef");
  }
  // The run's new state reached the live listeners too.
  auto event = published.try_receive();
  ASSERT_TRUE(event && std::holds_alternative<records::ChatRunEvent>(*event));
  EXPECT_EQ(std::get<records::ChatRunEvent>(*event).payload.get()["native_session_id_actual"], "20250101_000000_abcdef");

  err = env.bind(env.run, "20250101_000000_abcdef");
  EXPECT_NE(err.find("step=bind_native_session"), std::string::npos);
  EXPECT_EQ(env.logged(), 1u) << "the same id again records nothing";
  EXPECT_FALSE(published.try_receive()) << "and publishes nothing";

  err = env.bind("no-such-run", "20250101_000000_abcdef");
  EXPECT_NE(err.find("run_id=no-such-run step=bind_native_session"), std::string::npos);
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
}

TEST(BindNativeSession, ASlowSaveIsLeftToThePersistWorker) {
  BindEnv env;
  // A worker whose context never runs: the save request is queued and never
  // answered.
  boost::asio::io_context idle;
  ASSERT_TRUE(env.service->start_persist_worker(idle.get_executor(), ombrel::core::real_clock()));
  core::ManualClock clock;
  ContextThread runner;
  testing::internal::CaptureStderr();
  auto done =
      runner.spawn(sessions::bind_native_session(env.service, env.live, env.run, "20250101_000000_abcdef", clock));
  while (clock.sleeper_count() == 0) std::this_thread::yield();
  clock.advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  clock.advance(std::chrono::milliseconds(1));
  ombrel::test::get(done);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[chat-send-phase] phase=store_lock_wait_bounded ms=2000 limit_ms=2000 run_id=" + env.run +
                     " step=bind_native_session_flush"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("[chat-run] native session binding write for run '" + env.run +
                     "' exceeded 2s; the background persist will land it"),
            std::string::npos)
      << err;
  EXPECT_EQ(env.logged(), 1u) << "the binding is in the run's log already";
}

}  // namespace
