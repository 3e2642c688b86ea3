#include "store/commit.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/text/encoding.hpp"
#include "core/files/fs.hpp"
#include "store/app_store.hpp"
#include "store/persist/persist.hpp"
#include "store/service.hpp"
#include "support/async.hpp"
#include "support/faulty_file_system.hpp"
#include "support/scoped_file_system.hpp"
#include "support/wait.hpp"
#include "gated_fs.hpp"
#include "store_fixture.hpp"

namespace store = ombrel::store;
namespace core = ombrel::core;
namespace fs = std::filesystem;
using ombrel::test::ContextThread;
using ombrel::test::GatedFileSystem;
using ombrel::test::StoreEnv;
using ombrel::test::attachment;
using ombrel::test::message_with;
using ombrel::test::slurp;

namespace {

using ThemeCommit = boost::asio::awaitable<store::Committed<std::monostate>>;

std::string theme_on_disk(const StoreEnv& env) {
  auto got = store::deserialize_app_store(slurp(env.store_path));
  return got ? got->config.theme : "<unreadable>";
}

std::vector<std::string> folder_entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

ThemeCommit set_theme(store::StoreServicePtr service, std::string theme) {
  co_return co_await service->commit([theme](store::AppStore& s) { s.config.theme = theme; }, store::Durability::sync);
}

std::string png_url(const std::string& bytes) { return "data:image/png;base64," + core::base64_encode(bytes); }

}  // namespace

TEST(Commit, ASyncCommitWritesOnlyAChangeAndHandsBackTheValue) {
  StoreEnv env;
  ContextThread t;

  auto unchanged = ombrel::test::get(t.spawn(env.service->commit(
      [](store::AppStore& s) { return store::unchanged(s.sessions.size()); }, store::Durability::sync)));
  EXPECT_FALSE(unchanged.changed);
  EXPECT_EQ(unchanged.value, 0u);
  EXPECT_TRUE(unchanged.saved);
  EXPECT_FALSE(ombrel::test::file_exists(env.store_path)) << "nothing changed, nothing written";

  // A message whose image is still inline: the file is written on the
  // pool and the live store learns its name afterwards.
  auto added = ombrel::test::get(t.spawn(env.service->commit(
      [](store::AppStore& s) {
        s.config.theme = "dusk";
        s.messages["s1"] = {message_with("m1", {attachment("a1", "image/png", png_url("png bytes"))})};
        return std::string("done");
      },
      store::Durability::sync)));
  EXPECT_TRUE(added.changed);
  EXPECT_EQ(added.value, "done");
  ASSERT_TRUE(added.saved) << added.saved.error().message;
  EXPECT_EQ(theme_on_disk(env), "dusk") << "on disk when the commit resumes";
  auto live = env.service->store()->try_read();
  ASSERT_TRUE(live);
  const auto& stored = (*live)->messages.at("s1").at(0).attachments->at(0);
  ASSERT_TRUE(stored.stored_path);
  EXPECT_TRUE(ombrel::test::file_exists(env.data + "/chat-attachments/" + *stored.stored_path));
}

TEST(Commit, ADeferredCommitHandsTheWriteToThePersistWorker) {
  StoreEnv env;
  ContextThread t;
  // Without a worker the change stays in memory.
  auto alone = ombrel::test::get(t.spawn(env.service->commit(
      [](store::AppStore& s) { s.config.theme = "memory"; }, store::Durability::deferred, "chat_run_event")));
  EXPECT_TRUE(alone.saved);
  EXPECT_FALSE(ombrel::test::file_exists(env.store_path));

  ContextThread worker;
  ASSERT_TRUE(env.service->start_persist_worker(worker.executor(), ombrel::core::real_clock()));
  const auto handle = env.service->persist_handle();
  testing::internal::CaptureStderr();
  auto nudged = ombrel::test::get(t.spawn(env.service->commit(
      [](store::AppStore& s) { s.config.theme = "worker"; }, store::Durability::deferred, "chat_run_event")));
  EXPECT_TRUE(nudged.saved);
  ombrel::test::wait_or_throw([&] { return handle->completed_writes->load() == 1; }, "the worker's write");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" reason=chat_run_event forced=false\n"), std::string::npos) << err;
  EXPECT_EQ(theme_on_disk(env), "worker");
}

// A change that rides on the next write asks for none, is carried by the
// next write whatever asks for it, can be made durable on request, and is
// not lost on stop: the last write at shut-down carries it.
TEST(Commit, AWithNextWriteCommitIsCarriedByTheNextWrite) {
  StoreEnv env;
  ContextThread t;
  auto ride = [&](std::string theme) {
    return ombrel::test::get(t.spawn(env.service->commit([theme](store::AppStore& s) { s.config.theme = theme; },
                                                         store::Durability::with_next_write)));
  };
  auto riding = ride("riding");
  EXPECT_TRUE(riding.saved);
  EXPECT_GT(riding.change, 0u);
  EXPECT_FALSE(ombrel::test::file_exists(env.store_path)) << "no write asked for";

  auto carrier = ombrel::test::get(t.spawn(env.service->commit(
      [](store::AppStore& s) { s.config.sidebar_collapsed = true; }, store::Durability::sync)));
  ASSERT_TRUE(carrier.saved);
  EXPECT_EQ(theme_on_disk(env), "riding") << "carried by the next write";

  auto asked = ride("asked");
  EXPECT_EQ(theme_on_disk(env), "riding");
  ASSERT_TRUE(ombrel::test::get(t.spawn(env.service->make_durable(asked.change))));
  EXPECT_EQ(theme_on_disk(env), "asked") << "written when asked for";

  ride("stopping");
  ContextThread worker;
  ASSERT_TRUE(env.service->start_persist_worker(worker.executor(), ombrel::core::real_clock()));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(ombrel::test::get(t.spawn(store::final_persist(env.service))));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(theme_on_disk(env), "stopping") << "the last write at shut-down carries it";
}

TEST(Commit, CommitsDuringAWriteWaitForItAndShareTheNextOne) {
  StoreEnv env;
  GatedFileSystem gate("store.json.tmp-");
  ombrel::test::ScopedFileSystem seam(gate);
  ContextThread one, two, three;

  auto first = one.spawn(set_theme(env.service, "first"));
  ASSERT_TRUE(gate.wait_entered());
  auto second = two.spawn(set_theme(env.service, "second"));
  ombrel::test::wait_or_throw(
      [&] {
        auto view = env.service->store()->try_read();
        return view && (*view)->config.theme == "second";
      },
      "the second change");
  auto third = three.spawn(set_theme(env.service, "third"));
  ombrel::test::wait_or_throw(
      [&] {
        auto view = env.service->store()->try_read();
        return view && (*view)->config.theme == "third";
      },
      "the third change");
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
      << "resumed before its change was on disk";

  gate.open();
  for (auto* pending : {&first, &second, &third}) {
    auto done = ombrel::test::get(*pending);
    EXPECT_TRUE(done.saved) << done.saved.error().message;
  }
  EXPECT_EQ(theme_on_disk(env), "third");
  EXPECT_EQ(gate.opened("store.json.tmp-"), 2) << "the two waiting commits share one write";
}

TEST(Commit, AWriterThatGoesAwayHandsTheWriteOn) {
  StoreEnv env;
  GatedFileSystem gate("store.json.tmp-");
  ombrel::test::ScopedFileSystem seam(gate);
  ContextThread two;
  std::future<store::Committed<std::monostate>> second;
  {
    ContextThread one;
    auto first = one.spawn(set_theme(env.service, "first"));
    ASSERT_TRUE(gate.wait_entered());
    second = two.spawn(set_theme(env.service, "second"));
    ombrel::test::wait_or_throw(
        [&] {
          auto view = env.service->store()->try_read();
          return view && (*view)->config.theme == "second";
        },
        "the second change");
    // The first commit's context ends with the commit parked on its write.
  }
  gate.open();
  auto done = ombrel::test::get(second);
  EXPECT_TRUE(done.saved) << done.saved.error().message;
  EXPECT_EQ(theme_on_disk(env), "second");
}

TEST(Commit, AReaderGetsTheLockWhileTheWriteWaitsOnTheDisk) {
  StoreEnv env;
  GatedFileSystem gate("store.json.tmp-");
  ombrel::test::ScopedFileSystem seam(gate);
  ContextThread t;

  auto committed = t.spawn(set_theme(env.service, "new"));
  ASSERT_TRUE(gate.wait_entered());
  // Checked, not asserted: the gate must open whatever is found here.
  if (auto view = env.service->store()->try_read()) {
    EXPECT_EQ((*view)->config.theme, "new");
  } else {
    ADD_FAILURE() << "the commit still holds the lock during its file work";
  }
  EXPECT_EQ(committed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  gate.open();
  auto done = ombrel::test::get(committed);
  ASSERT_TRUE(done.saved) << done.saved.error().message;
  EXPECT_EQ(theme_on_disk(env), "new");
}

TEST(Commit, AFailedWriteReachesItsCallerAndLeavesTheOldFile) {
  struct Case {
    const char* name;
    ombrel::test::FsFault fault;
    const char* message;
  };
  const Case cases[] = {
      {"short write, disk full", {ombrel::test::FsOp::write, 1, ENOSPC, true},
       "Failed to write temp store: No space left on device (os error 28)"},
      {"rename", {ombrel::test::FsOp::rename, 1, EXDEV}, "Failed to replace store: Invalid cross-device link (os error 18)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreEnv env;
    ContextThread t;
    ASSERT_TRUE(ombrel::test::get(t.spawn(set_theme(env.service, std::string(3000, 'o')))).saved);
    const std::string old_file = slurp(env.store_path);

    ombrel::test::FaultyFileSystem faulty;
    faulty.add(c.fault);
    store::Committed<std::monostate> failed;
    {
      ombrel::test::ScopedFileSystem seam(faulty);
      failed = ombrel::test::get(t.spawn(set_theme(env.service, std::string(7000, 'n'))));
    }
    EXPECT_TRUE(faulty.all_fired());
    ASSERT_FALSE(failed.saved);
    EXPECT_EQ(failed.saved.error().message, c.message);
    EXPECT_EQ(slurp(env.store_path), old_file);
    EXPECT_EQ(folder_entries(env.data), std::vector<std::string>{"store.json"}) << "no temporary file is left";
    auto live = env.service->store()->try_read();
    ASSERT_TRUE(live);
    EXPECT_EQ((*live)->config.theme, std::string(7000, 'n')) << "the change stays in memory, as after a failed save";
  }
}
