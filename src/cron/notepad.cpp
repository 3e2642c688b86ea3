#include "cron/notepad.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>
#include <vector>

#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "core/time/time.hpp"
#include "cron/jobs/job_file.hpp"
#include "json/record.hpp"
#include "store/app_store.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::json {

template <>
struct Record<cron::CronNotepadSetPayload> {
  using T = cron::CronNotepadSetPayload;
  static constexpr std::string_view name = "CronNotepadSetPayload";
  static constexpr FieldInfo fields[] = {field<&T::key>("key"), field<&T::value>("value")};
};

template <>
struct Record<cron::CronNotepadDeletePayload> {
  using T = cron::CronNotepadDeletePayload;
  static constexpr std::string_view name = "CronNotepadDeletePayload";
  static constexpr FieldInfo fields[] = {field<&T::key>("key")};
};

}  // namespace ombrel::json

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::cron::CronNotepadSetPayload);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::cron::CronNotepadDeletePayload);

namespace ombrel::cron {

namespace asio = boost::asio;

const std::string_view kCronNotepadCreateSql =
    "CREATE TABLE IF NOT EXISTS cron_notepad (\n"
    "                    job_id TEXT NOT NULL,\n"
    "                    key TEXT NOT NULL,\n"
    "                    value TEXT NOT NULL,\n"
    "                    updated_at TEXT NOT NULL,\n"
    "                    PRIMARY KEY (job_id, key)\n"
    "                );";

namespace {

constexpr std::string_view kSelectSql = "SELECT key, value, updated_at FROM cron_notepad WHERE job_id=?1 ORDER BY key";
constexpr std::string_view kMeasureSql =
    "SELECT COALESCE(SUM(LENGTH(CAST(key AS BLOB)) + LENGTH(CAST(value AS BLOB))), 0)\n"
    "             FROM cron_notepad WHERE job_id=?1 AND key<>?2";
constexpr std::string_view kUpsertSql =
    "INSERT INTO cron_notepad (job_id, key, value, updated_at)\n"
    "             VALUES (?1, ?2, ?3, ?4)\n"
    "             ON CONFLICT(job_id, key)\n"
    "             DO UPDATE SET value=excluded.value, updated_at=excluded.updated_at";
constexpr std::string_view kDeleteSql = "DELETE FROM cron_notepad WHERE job_id=?1 AND key=?2";

constexpr int kOpenReadWrite = 0x02;
constexpr int kOpenCreate = 0x04;
constexpr int kWriteFlags = kOpenReadWrite | kOpenCreate | core::kSqliteOpenUri | core::kSqliteOpenNoMutex;
constexpr int kBusyTimeoutMs = 5000;

core::Error failure(core::ErrorCode code, std::string_view prefix, std::string_view detail) {
  return core::Error{std::string(prefix) + std::string(detail), code};
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

core::SqliteResult<void> run_statement(core::SqliteDb& db, std::string_view sql) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  auto stepped = stmt->step();
  if (!stepped) return std::unexpected(stepped.error());
  return {};
}

core::SqliteResult<void> run_bound(core::SqliteDb& db, std::string_view sql, std::initializer_list<std::string_view> args) {
  auto stmt = db.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  int index = 1;
  for (std::string_view arg : args) {
    if (auto bound = stmt->bind_text(index++, arg); !bound) return std::unexpected(bound.error());
  }
  auto stepped = stmt->step();
  if (!stepped) return std::unexpected(stepped.error());
  return {};
}

// A new database file is private: SQLite would create it with the umask's
// mode (its journal copies the database's).
void create_private_file(const std::string& path) {
  if (file_exists(path)) return;
  (void)core::open_regular_file(path, O_RDWR | O_CREAT, 0600);
}

// Opens for writing, creating the file when missing, and makes sure the
// table exists.
core::Result<core::SqliteDb> open_for_write(const std::string& path) {
  create_private_file(path);
  auto db = core::SqliteDb::open(path, kWriteFlags);
  if (!db)
    return std::unexpected(
        failure(core::ErrorCode::unspecified, "Failed to open Tovrin cron notepad: ", db.error().message));
  if (auto set = db->set_busy_timeout(kBusyTimeoutMs); !set) {
    return std::unexpected(
        failure(core::ErrorCode::unspecified, "Failed to initialize Tovrin cron notepad: ", set.error().message));
  }
  if (auto made = run_statement(*db, kCronNotepadCreateSql); !made) {
    return std::unexpected(
        failure(core::ErrorCode::unspecified, "Failed to initialize Tovrin cron notepad: ", made.error().message));
  }
  return std::move(*db);
}

core::Result<void> check_entry(std::string_view key, std::string_view value) {
  if (key.empty()) return std::unexpected(core::Error{"Notepad key must be non-empty", core::ErrorCode::invalid_input});
  if (core::count_scalars(key) > records::kNotepadMaxKeyChars) {
    return std::unexpected(
        core::Error{"Notepad key is too long (max " + std::to_string(records::kNotepadMaxKeyChars) + " characters)",
                    core::ErrorCode::invalid_input});
  }
  if (value.size() > records::kNotepadMaxValueBytes) {
    return std::unexpected(core::Error{
        "Notepad value is too large (max " + std::to_string(records::kNotepadMaxValueBytes) + " bytes per key)",
        core::ErrorCode::invalid_input});
  }
  return {};
}

// The budget check and the write, inside the open transaction.
core::Result<void> write_entry(core::SqliteDb& db, std::string_view job_id, std::string_view key,
                               std::string_view value, const core::Clock& clock) {
  auto used = measure_cron_notepad(db, job_id, key);
  if (!used)
    return std::unexpected(
        failure(core::ErrorCode::unspecified, "Failed to measure Tovrin cron notepad: ", used.error().message));
  if (*used + key.size() + value.size() > records::kNotepadMaxTotalBytes) {
    return std::unexpected(
        core::Error{"Notepad is full (max " + std::to_string(records::kNotepadMaxTotalBytes) + " bytes per job)",
                    core::ErrorCode::invalid_input});
  }
  std::string stamp = core::format_time_text(core::DateTime::from_time_point(clock.wall_now()));
  if (auto written = run_bound(db, kUpsertSql, {job_id, key, value, stamp}); !written) {
    return std::unexpected(
        failure(core::ErrorCode::unspecified, "Failed to update Tovrin cron notepad: ", written.error().message));
  }
  if (auto committed = run_statement(db, "COMMIT"); !committed) {
    return std::unexpected(
        failure(core::ErrorCode::unspecified, "Failed to update Tovrin cron notepad: ", committed.error().message));
  }
  return {};
}

// A writer that died mid-transaction leaves a hot rollback journal beside
// the database. A read-only connection cannot roll it back, and every read
// would then fail ("attempt to write a readonly database") until some write
// happened to come by; so a read that finds a journal first opens the file
// for writing (never creating it) and reads the schema, which makes SQLite
// roll the journal back under its own locks. A journal that is not hot (a
// live writer's) is left alone by SQLite. A file this service may not write
// is read as before. The attempt does not wait: a journal whose writer still
// holds its lock is not hot, and the read that follows waits for it anyway.
void recover_hot_journal(const std::string& path) {
  if (!file_exists(path + "-journal")) return;
  auto db = core::SqliteDb::open(path, kOpenReadWrite | core::kSqliteOpenUri | core::kSqliteOpenNoMutex);
  if (!db) return;
  (void)run_statement(*db, "SELECT count(*) FROM sqlite_master");
}

}  // namespace

asio::awaitable<core::Result<records::CronJob>> find_cron_job(store::StoreHandle store, std::string job_id) {
  auto locked = co_await store->read();
  auto found = locked->cron_jobs.find(job_id);
  if (found == locked->cron_jobs.end()) {
    co_return std::unexpected(core::Error{"Cron job not found: " + job_id, core::ErrorCode::not_found});
  }
  co_return found->second;
}

std::optional<std::string> cron_notepad_path(std::string_view home, const records::CronJob& job) {
  const std::string root = cron_agent_home(home);
  tovrin::ProfileHome base{root};
  bool profile_job = job.source == records::kCronSourceTovrinProfile || job.read_only;
  if (profile_job && job.profile) {
    if (!tovrin::is_valid_agent_profile_id(*job.profile)) return std::nullopt;
    base = tovrin::ProfileHome::in_profiles(root, *job.profile);
  }
  return base.cron_notepad();
}

core::Result<records::CronNotepadListing> list_cron_notepad(const std::string& path, std::string_view job_id,
                                                            bool include_values) {
  if (!file_exists(path)) return records::make_cron_notepad_listing({}, include_values);
  recover_hot_journal(path);
  auto db = core::SqliteDb::open(path, core::kSqliteOpenReadOnly);
  if (!db)
    return std::unexpected(
        failure(core::ErrorCode::unspecified, "Failed to open Tovrin cron notepad: ", db.error().message));
  if (auto set = db->set_busy_timeout(kBusyTimeoutMs); !set) {
    return std::unexpected(
        failure(core::ErrorCode::unspecified, "Failed to configure Tovrin cron notepad: ", set.error().message));
  }
  auto stmt = db->prepare(kSelectSql);
  if (!stmt) {
    if (stmt.error().message.find("no such table") != std::string::npos) {
      return records::make_cron_notepad_listing({}, include_values);
    }
    return std::unexpected(
        failure(core::ErrorCode::unspecified, "Failed to read Tovrin cron notepad: ", stmt.error().message));
  }
  if (auto bound = stmt->bind_text(1, job_id); !bound) {
    return std::unexpected(
        failure(core::ErrorCode::unspecified, "Failed to query Tovrin cron notepad: ", bound.error().message));
  }
  std::vector<records::CronNotepadItem> items;
  auto decode_failure = [](const core::SqliteError& e) {
    return failure(core::ErrorCode::unspecified, "Failed to decode Tovrin cron notepad: ", e.message);
  };
  while (true) {
    auto row = stmt->step();
    if (!row) return std::unexpected(decode_failure(row.error()));
    if (!*row) break;
    records::CronNotepadItem item;
    std::string* slots[] = {&item.key, &item.value, &item.updated_at};
    for (int column = 0; column < 3; ++column) {
      auto text = stmt->column_text_or_null(column);
      if (!text) return std::unexpected(decode_failure(text.error()));
      if (!*text) return std::unexpected(decode_failure({0, "column " + std::to_string(column) + " is null"}));
      *slots[column] = std::move(**text);
    }
    items.push_back(std::move(item));
  }
  return records::make_cron_notepad_listing(std::move(items), include_values);
}

core::SqliteResult<std::uint64_t> measure_cron_notepad(core::SqliteDb& db, std::string_view job_id,
                                                       std::string_view key) {
  auto stmt = db.prepare(kMeasureSql);
  if (!stmt) return std::unexpected(stmt.error());
  if (auto b = stmt->bind_text(1, job_id); !b) return std::unexpected(b.error());
  if (auto b = stmt->bind_text(2, key); !b) return std::unexpected(b.error());
  auto row = stmt->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(core::SqliteError{0, "the size query gave no row"});
  auto used = stmt->column_integer(0);
  if (!used) return std::unexpected(used.error());
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*used, 0));
}

core::Result<void> upsert_cron_notepad_entry(const std::string& path, std::string_view job_id, std::string_view key,
                                             std::string_view value, const core::Clock& clock) {
  if (auto checked = check_entry(key, value); !checked) return checked;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (auto made = core::ensure_private_dir(dir, core::ExistingDir::leave); !made) {
    return std::unexpected(
        failure(core::ErrorCode::unspecified, "Failed to create Tovrin cron directory: ", made.error().message));
  }
  auto db = open_for_write(path);
  if (!db) return std::unexpected(db.error());
  if (auto begun = run_statement(*db, "BEGIN DEFERRED"); !begun) {
    return std::unexpected(
        failure(core::ErrorCode::unspecified, "Failed to start Tovrin cron notepad update: ", begun.error().message));
  }
  auto written = write_entry(*db, job_id, key, value, clock);
  // Outside a transaction ROLLBACK fails, which is fine.
  if (!written) (void)run_statement(*db, "ROLLBACK");
  return written;
}

core::Result<void> delete_cron_notepad_entry(const std::string& path, std::string_view job_id, std::string_view key) {
  if (!file_exists(path)) return {};
  auto db = open_for_write(path);
  if (!db) return std::unexpected(db.error());
  if (auto deleted = run_bound(*db, kDeleteSql, {job_id, key}); !deleted) {
    return std::unexpected(
        failure(core::ErrorCode::unspecified, "Failed to delete Tovrin cron notepad value: ", deleted.error().message));
  }
  return {};
}

}  // namespace ombrel::cron
