#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/time/clock.hpp"
#include "core/text/encoding.hpp"
#include "core/time/time.hpp"
#include "store/app_store.hpp"
#include "store/persist/load.hpp"
#include "store/logs/run_events.hpp"
#include "store/persist/save.hpp"
#include "store/store_writes.hpp"
#include "store_fixture.hpp"

namespace store = ombrel::store;
namespace records = ombrel::records;
namespace fs = std::filesystem;
using ombrel::core::ManualClock;
using ombrel::test::StoreEnv;
using ombrel::test::at;
using ombrel::test::attachment;
using ombrel::test::chat_run;
using ombrel::test::file_exists;
using ombrel::test::lines_of;
using ombrel::test::message_with;
using ombrel::test::run_event;
using ombrel::test::slurp;
using ombrel::test::unique_id;
using records::ChatRunStatus;

namespace {

void write_store(const StoreEnv& env, const store::AppStore& s) {
  env.dir.write("data/store.json", store::serialize_app_store(s));
}

void write_log(const StoreEnv& env, const std::string& run_id, std::initializer_list<std::uint64_t> ids) {
  std::string text;
  for (auto id : ids) text += *store::encode_run_event_line(run_event(run_id, id)) + "\n";
  fs::create_directories(store::run_events_dir(env.store_path));
  env.dir.write("data/chat-run-events/" + store::run_events_file_name(run_id), text);
}

std::int64_t now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

TEST(StartupRepairs, LegacyInlineEventsMoveToTheirLogAndStayInMemory) {
  StoreEnv env;
  const std::string fresh = unique_id("legacy");
  const std::string logged = unique_id("logged");
  store::AppStore s;
  s.chat_runs[fresh] = chat_run(fresh, ChatRunStatus::running, at(now_seconds()));
  s.chat_run_events[fresh] = {run_event(fresh, 1), run_event(fresh, 2), run_event(fresh, 4)};
  s.chat_run_events[logged] = {run_event(logged, 1)};
  write_store(env, s);
  write_log(env, logged, {7});

  testing::internal::CaptureStderr();
  auto got = store::load_store_at(env.store_path, ombrel::core::real_clock(), env.registry());
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got) << got.error().message;

  const auto lines = lines_of(slurp(store::run_events_log_path(env.store_path, fresh)));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2], *store::encode_run_event_line(run_event(fresh, 4)));
  EXPECT_EQ(got->chat_run_events.at(fresh).size(), 3u);
  EXPECT_EQ(env.registry().synced_count(env.store_path, fresh), 4u);
  // A run whose log exists is left alone.
  EXPECT_EQ(lines_of(slurp(store::run_events_log_path(env.store_path, logged))).size(), 1u);
  EXPECT_NE(err.find("[store-migration] externalized 1 legacy chat run event log(s) to " +
                     store::run_events_dir(env.store_path) + "\n"),
            std::string::npos)
      << err;

  // The next save writes no events into the file and appends nothing again.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(store::save_store(*env.service, *got));
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("[chat-run-events]"), std::string::npos);
  EXPECT_EQ(slurp(env.store_path).find("chat_run_events"), std::string::npos);
}

TEST(StartupRepairs, RunsWithoutInlineEventsAreRehydratedFromTheirLog) {
  StoreEnv env;
  const std::string run = unique_id("rehydrate");
  const std::string empty = unique_id("nolog");
  store::AppStore s;
  s.chat_runs[run] = chat_run(run, ChatRunStatus::running, at(now_seconds()));
  s.chat_runs[empty] = chat_run(empty, ChatRunStatus::queued, at(now_seconds()));
  write_store(env, s);
  write_log(env, run, {1, 2, 5});

  auto got = store::load_store_at(env.store_path, ombrel::core::real_clock(), env.registry());
  ASSERT_TRUE(got) << got.error().message;
  ASSERT_EQ(got->chat_run_events.at(run).size(), 3u);
  EXPECT_EQ(got->chat_run_events.at(run)[2].event_id, 5u);
  EXPECT_FALSE(got->chat_run_events.contains(empty));
  EXPECT_EQ(env.registry().synced_count(env.store_path, run), 5u);
}

TEST(StartupRepairs, EventsOfRunsFinishedAWeekAgoAreDroppedByStatusNotPhase) {
  StoreEnv env;
  const std::int64_t now = now_seconds();
  const std::int64_t day = 86400;
  ManualClock clock{ManualClock::WallTime(std::chrono::seconds(now))};

  struct Case {
    const char* name;
    ChatRunStatus status;
    const char* phase;
    std::int64_t updated_ago;
    std::optional<std::int64_t> completed_ago;
    bool dropped;
    // A completion time as written, in place of completed_ago: the store may
    // hold any year, beyond what a nanosecond time point spans.
    const char* completed_text = nullptr;
  };
  const Case cases[] = {
      {"completed six days ago", ChatRunStatus::completed, "completed", 6 * day, 6 * day, false},
      {"completed exactly seven days ago", ChatRunStatus::completed, "completed", 9 * day, 7 * day, true},
      {"failed, never completed, updated seven days ago", ChatRunStatus::failed_visible, "x", 7 * day, {}, true},
      {"cancelled long ago", ChatRunStatus::cancelled_by_user, "cancelled_by_user", 30 * day, 30 * day, true},
      {"status finished, phase says streaming", ChatRunStatus::completed, "streaming", 8 * day, {}, true},
      {"status running, phase says completed", ChatRunStatus::running, "completed", 30 * day, {}, false},
      {"recovering for a month", ChatRunStatus::recovering_provider, "failed_visible", 30 * day, {}, false},
      {"finished in the future", ChatRunStatus::completed, "completed", -3 * day, -3 * day, false},
      {"completed in 0000", ChatRunStatus::completed, "completed", 0, {}, true, "0000-01-01T00:00:00Z"},
      {"completed in 1442", ChatRunStatus::completed, "completed", 0, {}, true, "1442-06-15T12:00:00Z"},
      {"completed in 2611", ChatRunStatus::completed, "completed", 30 * day, {}, false, "2611-06-15T12:00:00Z"},
      {"completed in 9999", ChatRunStatus::completed, "completed", 30 * day, {}, false, "9999-12-31T23:59:59Z"},
  };
  store::AppStore s;
  std::vector<std::string> ids;
  for (const Case& c : cases) {
    const std::string id = unique_id("age");
    ids.push_back(id);
    auto run = chat_run(id, c.status, at(now - c.updated_ago));
    run.phase = c.phase;
    if (c.completed_ago) run.completed_at = at(now - *c.completed_ago);
    if (c.completed_text) run.completed_at = *ombrel::core::parse_rfc3339(c.completed_text);
    s.chat_runs[id] = run;
    write_log(env, id, {1, 2});
  }
  write_store(env, s);

  auto got = store::load_store_at(env.store_path, clock, env.registry());
  ASSERT_TRUE(got) << got.error().message;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(got->chat_runs.contains(ids[i])) << "the run record always stays";
    EXPECT_EQ(got->chat_run_events.contains(ids[i]), !cases[i].dropped);
    EXPECT_EQ(file_exists(store::run_events_log_path(env.store_path, ids[i])), !cases[i].dropped);
  }
}

TEST(StartupRepairs, OldLogsArePrunedOnlyWhenAStoreFileWasLoaded) {
  StoreEnv env;
  const std::string run = unique_id("stale");
  write_log(env, run, {1});
  const std::string log = store::run_events_log_path(env.store_path, run);
  ombrel::test::set_mtime(log, std::chrono::system_clock::now() - std::chrono::hours(24 * 8));

  ASSERT_TRUE(store::load_store_at(env.store_path, ombrel::core::real_clock(), env.registry()));
  EXPECT_TRUE(file_exists(log)) << "no store file: no repair, no pruning";

  env.dir.write("data/store.json", "{}");
  ASSERT_TRUE(store::load_store_at(env.store_path, ombrel::core::real_clock(), env.registry()));
  EXPECT_FALSE(file_exists(log));
}

TEST(StartupRepairs, AttachmentsAreRebuiltFromBareFileNamesAndInlineDataIsStored) {
  StoreEnv env;
  const std::string png = "\x89PNG\r\n\x1a\n-bytes";
  env.dir.write("data/chat-attachments/pic.png", png);
  env.dir.write("data/chat-attachments/other.png", png);

  auto from_file = attachment("a1", "image/png", "");
  from_file.stored_path = "pic.png";
  auto with_slash = attachment("a2", "image/png", "");
  with_slash.stored_path = "../chat-attachments/other.png";
  auto missing = attachment("a3", "image/png", "");
  missing.stored_path = "gone.png";
  const std::string inline_url = "data:image/png;base64," + ombrel::core::base64_encode(png);
  auto inline_only = attachment("a4", "image/png", inline_url);

  store::AppStore s;
  s.messages["s1"] = {message_with("m1", {from_file, with_slash, missing, inline_only})};
  // Written straight, not through a save: the inline data stays in the file
  // as an older version kept it.
  write_store(env, s);
  auto got = store::load_store_at(env.store_path, ombrel::core::real_clock(), env.registry());
  ASSERT_TRUE(got) << got.error().message;
  const auto& list = *got->messages.at("s1")[0].attachments;
  EXPECT_EQ(list[0].data_url, inline_url);
  EXPECT_EQ(list[0].stored_path, "pic.png");
  EXPECT_EQ(list[1].data_url, "") << "a stored path with a slash is left alone";
  EXPECT_EQ(list[2].data_url, "") << "a file that cannot be read leaves it unchanged";
  ASSERT_TRUE(list[3].stored_path.has_value());
  EXPECT_EQ(list[3].data_url, inline_url) << "the inline data stays in memory";
  EXPECT_EQ(slurp(store::attachment_dir(env.store_path) + "/" + *list[3].stored_path), png);
}
