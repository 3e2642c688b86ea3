// The job notepad: its limits, its database and what the listing sees.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "core/time/clock.hpp"
#include "core/sqlite.hpp"
#include "cron/notepad.hpp"
#include "cron/route_errors.hpp"
#include "support/fake_tovrin.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace cron = ombrel::cron;
namespace rec = ombrel::records;
namespace fs = std::filesystem;
using ombrel::test::TempDir;

std::string repeat_utf8(const std::string& unit, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += unit;
  return out;
}

struct NotepadDb {
  TempDir home;
  std::string path = home.str() + "/.tovrin/cron/notepad.db";

  ombrel::core::Result<void> put(const std::string& job, const std::string& key, const std::string& value) const {
    return cron::upsert_cron_notepad_entry(path, job, key, value, ombrel::core::real_clock());
  }
  rec::CronNotepadListing list(const std::string& job, bool values = true) const {
    auto listing = cron::list_cron_notepad(path, job, values);
    EXPECT_TRUE(listing.has_value()) << listing.error().message;
    return listing.value_or(rec::CronNotepadListing{});
  }
};

std::string message_of(const ombrel::core::Result<void>& r) {
  return r ? std::string("ok")
           : std::to_string(ombrel::cron::kCronErrors.status(r.error().code)) + " " + r.error().message;
}

TEST(CronNotepad, KeyAndValueLimits) {
  NotepadDb db;
  struct Case {
    std::string key;
    std::size_t value_bytes;
    std::string outcome;
  };
  const Case cases[] = {
      {"", 1, "400 Notepad key must be non-empty"},
      {repeat_utf8("\xF0\x9F\x98\x80", 129), 1, "400 Notepad key is too long (max 128 characters)"},
      {std::string(129, 'k'), 1, "400 Notepad key is too long (max 128 characters)"},
      {"v", 16385, "400 Notepad value is too large (max 16384 bytes per key)"},
  };
  for (const Case& c : cases) EXPECT_EQ(message_of(db.put("j", c.key, std::string(c.value_bytes, 'v'))), c.outcome);
  EXPECT_FALSE(fs::exists(db.home.path() / ".tovrin")) << "refused before anything touches the disk";

  EXPECT_EQ(message_of(db.put("j", repeat_utf8("\xF0\x9F\x98\x80", 128), "")), "ok") << "128 characters of 4 bytes";
  EXPECT_EQ(message_of(db.put("j", "v", std::string(16384, 'v'))), "ok");
  EXPECT_EQ(db.list("j").used_bytes, 512u + 1 + 16384);
}

TEST(CronNotepad, PerJobBudget) {
  NotepadDb db;
  // Three full values and most of a fourth: 65,536 - n bytes in use.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(message_of(db.put("j", "k" + std::to_string(i), std::string(16384, 'x'))), "ok");
  ASSERT_EQ(message_of(db.put("j", "k3", std::string(16000, 'x'))), "ok");
  std::uint64_t used = db.list("j").used_bytes;
  std::uint64_t n = rec::kNotepadMaxTotalBytes - used;
  ASSERT_GT(n, 2u);

  rec::CronNotepadListing before = db.list("j");
  EXPECT_EQ(message_of(db.put("j", "zz", std::string(n - 1, 'y'))), "400 Notepad is full (max 65536 bytes per job)");
  EXPECT_EQ(db.list("j").entries.size(), before.entries.size()) << "a refused PUT changes nothing";
  EXPECT_EQ(message_of(db.put("other-job", "zz", std::string(n + 100, 'y'))), "ok") << "each job has its own budget";
  EXPECT_EQ(message_of(db.put("j", "z", std::string(n - 1, 'y'))), "ok");
  EXPECT_EQ(db.list("j").used_bytes, rec::kNotepadMaxTotalBytes);
  // At the full budget a value is replaced judged on its new size alone.
  EXPECT_EQ(message_of(db.put("j", "k0", std::string(16384, 'q'))), "ok");
  EXPECT_EQ(message_of(db.put("j", "k3", std::string(16001, 'q'))), "400 Notepad is full (max 65536 bytes per job)");
}

TEST(CronNotepad, ListingOrderKeysAndTimes) {
  NotepadDb db;
  for (const char* key : {"a", "B", " a"}) ASSERT_EQ(message_of(db.put("j", key, std::string("v-") + key)), "ok");
  ASSERT_EQ(message_of(db.put("j2", "a", "other")), "ok");
  rec::CronNotepadListing listing = db.list("j");
  ASSERT_EQ(listing.entries.size(), 3u);
  EXPECT_EQ(listing.entries[0].key, " a");
  EXPECT_EQ(listing.entries[1].key, "B");
  EXPECT_EQ(listing.entries[2].key, "a");
  EXPECT_EQ(listing.entries[2].value, "v-a");
  EXPECT_TRUE(listing.entries[2].updated_at.ends_with("+00:00")) << listing.entries[2].updated_at;
  EXPECT_FALSE(listing.values_redacted);
  rec::CronNotepadListing hidden = db.list("j", false);
  EXPECT_TRUE(hidden.values_redacted);
  EXPECT_FALSE(hidden.entries[0].value.has_value());
  EXPECT_EQ(hidden.entries[0].value_bytes, 4u);
  EXPECT_EQ(hidden.used_bytes, listing.used_bytes);

  // The same value again still stamps the entry anew.
  ombrel::core::ManualClock later(ombrel::core::Clock::WallTime(std::chrono::seconds(2'000'000'000)));
  ASSERT_TRUE(cron::upsert_cron_notepad_entry(db.path, "j", "a", "v-a", later));
  EXPECT_EQ(db.list("j").entries[2].updated_at, "2033-05-18T03:33:20+00:00");

  ASSERT_TRUE(cron::delete_cron_notepad_entry(db.path, "j", "missing"));
  ASSERT_TRUE(cron::delete_cron_notepad_entry(db.path, "j", "B"));
  EXPECT_EQ(db.list("j").entries.size(), 2u);
  EXPECT_EQ(db.list("j2").entries.size(), 1u);
}

TEST(CronNotepad, DatabaseFileAndSchema) {
  NotepadDb db;
  // Reading and deleting never create anything.
  EXPECT_TRUE(db.list("j").entries.empty());
  EXPECT_TRUE(cron::delete_cron_notepad_entry(db.path, "j", "k"));
  EXPECT_FALSE(fs::exists(db.home.path() / ".tovrin"));

  ASSERT_EQ(message_of(db.put("j", "k", "v")), "ok");
  struct stat st {};
  ASSERT_EQ(::stat(db.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((db.home.str() + "/.tovrin/cron").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  auto conn = ombrel::core::SqliteDb::open(db.path, ombrel::core::kSqliteOpenReadOnly);
  ASSERT_TRUE(conn.has_value());
  auto stmt = conn->prepare("SELECT group_concat(sql, '|') FROM sqlite_master");
  ASSERT_TRUE(stmt.has_value());
  ASSERT_TRUE(stmt->step().value_or(false));
  EXPECT_EQ(std::string(stmt->column_raw_text(0)),
            "CREATE TABLE cron_notepad (\n"
            "                    job_id TEXT NOT NULL,\n"
            "                    key TEXT NOT NULL,\n"
            "                    value TEXT NOT NULL,\n"
            "                    updated_at TEXT NOT NULL,\n"
            "                    PRIMARY KEY (job_id, key)\n"
            "                )");
}

// Runs one statement on a fresh read-write connection.
void exec(const std::string& path, const std::string& sql) {
  auto conn = ombrel::core::SqliteDb::open(path, 0x02 | 0x04);
  ASSERT_TRUE(conn.has_value());
  auto stmt = conn->prepare(sql);
  ASSERT_TRUE(stmt.has_value()) << stmt.error().message;
  ASSERT_TRUE(stmt->step().has_value());
}

TEST(CronNotepad, ForeignDatabases) {
  NotepadDb db;
  fs::create_directories(db.home.path() / ".tovrin/cron");
  exec(db.path, "CREATE TABLE other (x)");
  EXPECT_TRUE(db.list("j").entries.empty()) << "no table is the empty listing";
  ASSERT_EQ(message_of(db.put("j", "k", "v")), "ok") << "the write creates the table";

  exec(db.path, "INSERT INTO cron_notepad VALUES ('j', 'blob', x'00ff', 't')");
  auto listing = cron::list_cron_notepad(db.path, "j", true);
  ASSERT_FALSE(listing.has_value());
  EXPECT_EQ(ombrel::cron::kCronErrors.status(listing.error().code), 500);
  EXPECT_TRUE(listing.error().message.starts_with("Failed to decode Tovrin cron notepad: ")) << listing.error().message;
}

TEST(CronNotepad, BusyDatabaseFailsAfterTheWait) {
  NotepadDb db;
  ASSERT_EQ(message_of(db.put("j", "k", "v")), "ok");
  ombrel::test::fake_tovrin::DbLock lock = ombrel::test::fake_tovrin::lock_db(db.path, std::chrono::seconds(60));
  auto put = db.put("j", "k2", "v");
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(ombrel::cron::kCronErrors.status(put.error().code), 500);
  EXPECT_NE(put.error().message.find("database is locked"), std::string::npos) << put.error().message;
  auto read = cron::list_cron_notepad(db.path, "j", true);
  ASSERT_FALSE(read.has_value());
  EXPECT_NE(read.error().message.find("database is locked"), std::string::npos) << read.error().message;
}

TEST(CronNotepad, DatabaseOfTheJobsHome) {
  rec::CronJob job;
  job.id = "j";
  job.source = std::string(rec::kCronSourceTovrinDefault);
  EXPECT_EQ(cron::cron_notepad_path("/h", job), "/h/.tovrin/cron/notepad.db");
  job.profile = "ops";
  EXPECT_EQ(cron::cron_notepad_path("/h", job), "/h/.tovrin/cron/notepad.db") << "a root job naming a profile";
  job.source = std::string(rec::kCronSourceTovrinProfile);
  EXPECT_EQ(cron::cron_notepad_path("/h", job), "/h/.tovrin/profiles/ops/cron/notepad.db");
  for (const char* bad : {"../../x", "", "a/b", ".."}) {
    job.profile = bad;
    EXPECT_EQ(cron::cron_notepad_path("/h", job), std::nullopt) << bad;
  }
  job.profile.reset();
  job.read_only = true;
  EXPECT_EQ(cron::cron_notepad_path("/h", job), "/h/.tovrin/cron/notepad.db");
}

}  // namespace

namespace {

// A writer killed mid-transaction leaves a hot journal: reads recover it
// (the unfinished change is rolled back, what was committed stays) instead
// of failing until some write comes by, and writes go on.
TEST(CronNotepad, AHotJournalLeftByAKilledWriterIsRolledBackByTheNextRead) {
  NotepadDb db;
  ASSERT_EQ(message_of(db.put("j", "kept", "v")), "ok");
  ombrel::test::fake_tovrin::lock_db(db.path, std::chrono::seconds(60), true).kill();
  ASSERT_TRUE(fs::exists(db.path + "-journal"));

  for (bool values : {false, true}) {
    auto listing = cron::list_cron_notepad(db.path, "j", values);
    ASSERT_TRUE(listing.has_value()) << listing.error().message;
    ASSERT_EQ(listing->entries.size(), 1u);
    EXPECT_EQ(listing->entries[0].key, "kept");
  }
  EXPECT_FALSE(fs::exists(db.path + "-journal"));
  {
    auto conn = ombrel::core::SqliteDb::open(db.path, ombrel::core::kSqliteOpenReadOnly);
    ASSERT_TRUE(conn.has_value());
    auto stmt = conn->prepare("SELECT count(*) FROM sqlite_master WHERE name = '_tovrin_fake_lock'");
    ASSERT_TRUE(stmt.has_value());
    ASSERT_TRUE(stmt->step().value_or(false));
    EXPECT_EQ(stmt->column_integer(0).value_or(-1), 0) << "the unfinished write is rolled back";
  }
  ASSERT_EQ(message_of(db.put("j", "next", "v")), "ok");
  EXPECT_EQ(db.list("j").entries.size(), 2u);
}

}  // namespace
