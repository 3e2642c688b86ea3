#include "store/persist/persist.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/time/clock.hpp"
#include "core/text/encoding.hpp"
#include "core/files/fs.hpp"
#include "store/app_store.hpp"
#include "store/persist/save.hpp"
#include "store/store_writes.hpp"
#include "support/async.hpp"
#include "support/faulty_file_system.hpp"
#include "support/scoped_file_system.hpp"
#include "gated_fs.hpp"
#include "store_fixture.hpp"
#include "support/store_service.hpp"

namespace store = ombrel::store;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ombrel::core::ManualClock;
using ombrel::test::ContextThread;
using ombrel::test::StoreEnv;
using ombrel::test::attachment;
using ombrel::test::lines_of;
using ombrel::test::message_with;
using ombrel::test::slurp;

namespace {

// Polls a condition that another thread makes true; the limit only guards
// against a hung suite.
void wait_until(const std::function<bool()>& done) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) throw std::runtime_error("condition never became true");
    std::this_thread::sleep_for(1ms);
  }
}

std::string persisted_theme(const StoreEnv& env) {
  auto got = store::deserialize_app_store(slurp(env.store_path));
  return got ? got->config.theme : "<unreadable>";
}

// A worker on a thread of its own, driven by a manual clock.
struct WorkerRig {
  StoreEnv env;
  ManualClock clock;
  store::StoreHandle store;
  std::shared_ptr<store::StoreService> service;
  std::shared_ptr<store::PersistHandle> handle = store::make_persist_handle(store::kPersistWindow);
  ContextThread worker_thread;
  ContextThread requester;
  std::future<void> worker;

  explicit WorkerRig(store::AppStore initial = {})
      : store(store::make_store_handle(std::move(initial))),
        service(ombrel::test::make_store_service(store, env.store_path, env.run_events)) {
    worker = worker_thread.spawn(store::store_persist_worker(handle->requests, service, handle->stats,
                                                             handle->completed_writes, handle->window, clock));
  }
  ~WorkerRig() {
    handle->requests->close();
    ombrel::test::get(worker);
  }

  std::uint64_t writes() const { return handle->completed_writes->load(); }
  // The worker has taken every queued request and is waiting (asleep when
  // deferred). A sleeper the worker is just leaving may still be counted, so
  // a test never counts on the next advance waking one.
  void settle(std::size_t sleepers) {
    wait_until([&] { return handle->requests->size() == 0 && clock.sleeper_count() == sleepers; });
  }
  void set_theme(const std::string& theme) {
    ombrel::test::get(requester.spawn([](store::StoreHandle s, std::string t) -> boost::asio::awaitable<void> {
      auto w = co_await s->write(store::StoreWriteKey{});
      w->config.theme = t;
    }(store, theme)));
  }
  ombrel::core::Result<void> forced(const std::string& reason, std::uint64_t change = 0) {
    return ombrel::test::get(requester.spawn(store::request_store_persist(handle, reason, change)));
  }
  // A numbered change to the theme, not written.
  std::uint64_t change_theme(const std::string& theme) {
    return ombrel::test::get(requester.spawn(service->commit(
                                 [theme](store::AppStore& s) { s.config.theme = theme; },
                                 store::Durability::with_next_write)))
        .change;
  }
};

}  // namespace

TEST(PersistWorker, NotForcedRequestsAreWrittenAtOnceThenOncePerWindow) {
  WorkerRig rig;
  testing::internal::CaptureStderr();
  store::nudge_store_persist(*rig.handle, "first");
  wait_until([&] { return rig.writes() == 1; });
  rig.settle(0);

  rig.clock.advance(1s);
  rig.set_theme("changed");
  for (int i = 0; i < 10; ++i) store::nudge_store_persist(*rig.handle, "burst-" + std::to_string(i));
  rig.settle(1);
  EXPECT_EQ(rig.clock.advance(13s), 0u) << "still inside the window";
  EXPECT_EQ(rig.writes(), 1u);
  // The window ends: the deferred write follows. (The sleeper it wakes may
  // be one the worker has not parked yet; it then finds its deadline passed.)
  rig.clock.advance(1s);
  wait_until([&] { return rig.writes() == 2; });
  rig.settle(0);
  const auto err = lines_of(testing::internal::GetCapturedStderr());

  ASSERT_EQ(err.size(), 2u);
  EXPECT_TRUE(err[0].starts_with("[store-persist] bytes=")) << err[0];
  EXPECT_TRUE(err[0].ends_with(" reason=first forced=false")) << err[0];
  EXPECT_TRUE(err[1].ends_with(" reason=burst-0 forced=false")) << "the reason of the first deferred request";
  EXPECT_EQ(persisted_theme(rig.env), "changed");
  EXPECT_EQ(rig.handle->stats->read().requests, 11u);
  EXPECT_EQ(rig.handle->stats->read().writes, 2u);
}

TEST(PersistWorker, AForcedRequestEndsTheWaitAndTakesTheDeferredWriteAlong) {
  WorkerRig rig;
  testing::internal::CaptureStderr();
  store::nudge_store_persist(*rig.handle, "first");
  wait_until([&] { return rig.writes() == 1; });
  rig.settle(0);
  rig.clock.advance(1s);
  rig.set_theme("deferred change");
  store::nudge_store_persist(*rig.handle, "chat_run_event");
  rig.settle(1);

  ASSERT_TRUE(rig.forced("create_note"));
  EXPECT_EQ(rig.writes(), 2u);
  EXPECT_EQ(persisted_theme(rig.env), "deferred change");
  rig.settle(0);
  EXPECT_EQ(rig.clock.advance(30s), 0u) << "no separate deferred write is left";

  // Two forced requests in a row: two writes, each answered.
  ASSERT_TRUE(rig.forced("update_note"));
  ASSERT_TRUE(rig.forced("delete_note"));
  EXPECT_EQ(rig.writes(), 4u);
  const auto err = lines_of(testing::internal::GetCapturedStderr());
  ASSERT_EQ(err.size(), 4u);
  EXPECT_TRUE(err[1].ends_with(" reason=create_note forced=true")) << err[1];
  EXPECT_TRUE(err[3].ends_with(" reason=delete_note forced=true")) << err[3];
}

TEST(PersistWorker, RequestsForAChangeAnEarlierWriteCarriedAreAnsweredWithoutAWrite) {
  WorkerRig rig;
  testing::internal::CaptureStderr();
  // The service writes by itself here (the rig's worker is not its own).
  const std::uint64_t carried = rig.change_theme("carried");
  ASSERT_TRUE(ombrel::test::get(rig.requester.spawn(rig.service->make_durable(carried))));
  ASSERT_TRUE(rig.forced("chat_run_terminal", carried));
  store::nudge_store_persist(*rig.handle, "chat_run_event", carried);
  // Requests are taken in order: the nudge is settled before this one.
  const std::uint64_t later = rig.change_theme("later");
  ASSERT_TRUE(rig.forced("chat_run_launch", later));
  EXPECT_EQ(rig.writes(), 1u) << "only the later change needed a write";
  EXPECT_EQ(persisted_theme(rig.env), "later");
  EXPECT_EQ(rig.service->durable_change(), later);
  // A request that names no change is always written.
  ASSERT_TRUE(rig.forced("create_note"));
  EXPECT_EQ(rig.writes(), 2u);
  const auto err = lines_of(testing::internal::GetCapturedStderr());
  ASSERT_EQ(err.size(), 2u);
  EXPECT_TRUE(err[0].ends_with(" reason=chat_run_launch forced=true")) << err[0];
}

TEST(PersistWorker, AFailedWriteAnswersTheRequesterAndLogsZeroBytes) {
  WorkerRig rig;
  fs::create_directories(rig.env.store_path + "/in-the-way");
  testing::internal::CaptureStderr();
  auto r = rig.forced("chat_run_terminal");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("Failed to replace store: ")) << r.error().message;
  EXPECT_TRUE(err.starts_with("[store-persist] bytes=0 ")) << err;
  EXPECT_NE(err.find(" fsync_ms=0 "), std::string::npos) << err;
  EXPECT_EQ(rig.writes(), 0u);
  EXPECT_EQ(rig.handle->stats->read().writes, 1u) << "an attempt is counted";
}

TEST(PersistWorker, NewAttachmentFilesAreRecordedInTheLiveStore) {
  const std::string url = "data:image/png;base64," + ombrel::core::base64_encode("png");
  store::AppStore initial;
  initial.messages["s1"] = {message_with("m1", {attachment("pic", "image/png", url)})};
  WorkerRig rig(std::move(initial));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(rig.forced("binding"));
  testing::internal::GetCapturedStderr();

  const auto live = rig.store->try_read();
  ASSERT_TRUE(live.has_value());
  const auto& a = (**live).messages.at("s1")[0].attachments->front();
  EXPECT_EQ(a.stored_path, store::attachment_file_name(attachment("pic", "image/png", url)));
  EXPECT_EQ(a.data_url, url) << "the inline data stays in memory";
}

TEST(PersistWorker, ReportLines) {
  struct Case {
    std::uint64_t total;
    std::uint64_t guard;
    bool slow;
    bool slow_lock;
  };
  for (const Case& c : {Case{499, 49, false, false}, Case{500, 50, true, true}, Case{620, 0, true, false}}) {
    store::PersistMeasurements m{1234, 7, 9, 3, c.guard, c.total};
    const auto lines = store::persist_report_lines(m, "chat_run_event", false);
    ASSERT_EQ(lines.size(), 1u + c.slow + c.slow_lock);
    EXPECT_EQ(lines[0], "[store-persist] bytes=1234 serialize_ms=7 fsync_ms=9 lock_wait_ms=3 guard_hold_ms=" +
                            std::to_string(c.guard) + " total_ms=" + std::to_string(c.total) +
                            " reason=chat_run_event forced=false");
    if (c.slow) {
      EXPECT_EQ(lines[1], "[store-persist] SLOW reason=chat_run_event total_ms=" + std::to_string(c.total) +
                              " bytes=1234 serialize_ms=7 fsync_ms=9 lock_wait_ms=3 guard_hold_ms=" +
                              std::to_string(c.guard) + " threshold_ms=500");
    }
    if (c.slow_lock) {
      EXPECT_EQ(lines.back(), "[store-persist] SLOW_LOCK reason=chat_run_event guard_hold_ms=50 lock_wait_ms=3 "
                              "limit_ms=50 reason_detail=snapshot_capture");
    }
  }
}

TEST(PersistWorker, ASaveRacingTheWorkerNeverLeavesAnOlderFile) {
  WorkerRig rig;
  constexpr int kSaves = 150;
  testing::internal::CaptureStderr();
  std::atomic<bool> stop{false};
  std::thread hammer([&] {
    while (!stop) (void)rig.forced("race");
  });
  ContextThread saver;
  ombrel::test::get(saver.spawn([](std::shared_ptr<store::StoreService> service) -> boost::asio::awaitable<void> {
    for (int i = 1; i <= kSaves; ++i) {
      auto w = co_await service->store()->write(store::StoreWriteKey{});
      w->config.theme = "v" + std::to_string(i);
      EXPECT_TRUE(store::save_store(*service, *w));
    }
  }(rig.service)));
  stop = true;
  hammer.join();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(persisted_theme(rig.env), "v" + std::to_string(kSaves));
}

TEST(PersistWorker, AServiceStartsOneWorkerAndShutDownWritesTheLastState) {
  StoreEnv env;
  auto service = env.service;
  auto handle = service->store();
  // Without a worker a forced request succeeds and writes nothing; a nudge
  // is dropped.
  ASSERT_TRUE(ombrel::test::run_sync(store::request_store_persist(service, "create_note")));
  store::nudge_store_persist(*service, "chat_run_event");
  EXPECT_FALSE(ombrel::test::file_exists(env.store_path));

  ContextThread t;
  ManualClock clock;
  ASSERT_TRUE(service->start_persist_worker(t.executor(), clock));
  EXPECT_FALSE(service->start_persist_worker(t.executor(), clock)) << "a second start keeps the first worker";
  const auto installed = service->persist_handle();
  ASSERT_NE(installed, nullptr);
  StoreEnv other;
  EXPECT_EQ(other.service->persist_handle(), nullptr) << "another store's service has a slot of its own";

  testing::internal::CaptureStderr();
  store::nudge_store_persist(*service, "chat_run_event");
  wait_until([&] { return installed->completed_writes->load() == 1; });
  wait_until([&] { return installed->requests->size() == 0 && clock.sleeper_count() == 0; });
  // A change whose not-forced write is deferred when SIGTERM comes.
  ombrel::test::get(t.spawn([](store::StoreHandle s) -> boost::asio::awaitable<void> {
    auto w = co_await s->write(store::StoreWriteKey{});
    w->config.theme = "last words";
  }(handle)));
  clock.advance(1s);
  store::nudge_store_persist(*service, "chat_run_event");
  wait_until([&] { return installed->requests->size() == 0 && clock.sleeper_count() == 1; });
  ASSERT_TRUE(ombrel::test::get(t.spawn(store::final_persist(service))));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" reason=shutdown forced=true\n"), std::string::npos) << err;
  EXPECT_EQ(persisted_theme(env), "last words");

  // Once the worker has ended, the last write is made directly.
  installed->requests->close();
  ombrel::test::get(t.spawn([](store::StoreHandle s) -> boost::asio::awaitable<void> {
    auto w = co_await s->write(store::StoreWriteKey{});
    w->config.theme = "after the worker";
  }(handle)));
  ASSERT_TRUE(ombrel::test::get(t.spawn(store::final_persist(service))));
  EXPECT_EQ(persisted_theme(env), "after the worker");
  auto r = ombrel::test::run_sync(store::request_store_persist(service, "create_note"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "persist scheduler is not running");
}

TEST(PersistWorker, TheReadLockCoversTheCopyOnlyEvenOnASlowDisk) {
  StoreEnv env;
  // Runs whose logs this service has not read yet, and an attachment whose
  // file is on disk: the disk work a save needs for them happens on the
  // blocking pool, never under the lock.
  store::AppStore s;
  for (int r = 0; r < 5; ++r) {
    const std::string run = ombrel::test::unique_id("slow");
    s.chat_run_events[run] = {ombrel::test::run_event(run, 1), ombrel::test::run_event(run, 2)};
  }
  s.messages["s1"] = {message_with("m1", {attachment("a1", "image/png", "data:image/png;base64,iVBORw0K")})};
  {
    store::StoreService first(ombrel::test::service_context_on(ombrel::core::real_clock()), store::make_store_handle(s), env.store_path);
    ASSERT_TRUE(store::save_store(first, s));
  }
  auto service = ombrel::test::make_store_service(store::make_store_handle(s), env.store_path);
  ContextThread worker;
  ASSERT_TRUE(service->start_persist_worker(worker.executor(), ombrel::core::real_clock()));

  // The disk holds the store file's write until the writer below has had
  // the lock.
  ombrel::test::GatedFileSystem gate("store.json.tmp-");
  ombrel::test::ScopedFileSystem seam(gate);
  ContextThread requester;
  testing::internal::CaptureStderr();
  auto persisted = requester.spawn(store::request_store_persist(service, "slow_disk"));
  ASSERT_TRUE(gate.wait_entered());
  ContextThread writer;
  ombrel::test::get(writer.spawn([](store::StoreHandle h) -> boost::asio::awaitable<void> {
    auto w = co_await h->write(store::StoreWriteKey{});
    w->config.theme = "changed meanwhile";
  }(service->store())));
  EXPECT_EQ(persisted.wait_for(0s), std::future_status::timeout) << "the save ended before the disk let it";
  gate.open();
  ASSERT_TRUE(ombrel::test::get(persisted));
  testing::internal::GetCapturedStderr();
}
