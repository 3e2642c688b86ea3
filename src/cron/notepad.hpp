#pragma once

// A job's notepad: named text values in the SQLite database "notepad.db"
// beside the job file of the home that owns the job. Every operation opens
// its own connection and closes it before returning; the calls block, so the
// routes run them on the blocking pool.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"
#include "core/sqlite.hpp"
#include "core/error.hpp"
#include "records/work/jobs.hpp"
#include "store/handle.hpp"

namespace ombrel::cron {

// Request bodies of PUT and DELETE /api/cron-jobs/:job_id/notepad.
struct CronNotepadSetPayload {
  std::string key;
  std::string value;
};
struct CronNotepadDeletePayload {
  std::string key;
};

// The stored job under `job_id` (a copy, taken under the read lock only), or
// 404 "Cron job not found: <id>".
boost::asio::awaitable<core::Result<records::CronJob>> find_cron_job(store::StoreHandle store, std::string job_id);

// The job's database: a profile's own for a job of a named profile, else the
// root home's. None when the job's profile is no agent identifier (it comes
// from the platform's job file unchecked and would be a path component).
std::optional<std::string> cron_notepad_path(std::string_view home, const records::CronJob& job);

// The job's listing; the empty listing when the database or its table does
// not exist (nothing is created). Values are withheld unless asked for.
core::Result<records::CronNotepadListing> list_cron_notepad(const std::string& path, std::string_view job_id,
                                                            bool include_values);

// Creates or replaces one entry within the key, value and per-job limits.
core::Result<void> upsert_cron_notepad_entry(const std::string& path, std::string_view job_id, std::string_view key,
                                             std::string_view value, const core::Clock& clock);

// Removes one entry when it exists; a missing database is left missing.
core::Result<void> delete_cron_notepad_entry(const std::string& path, std::string_view job_id, std::string_view key);

// Bytes of keys and values of the job's entries other than `key`.
core::SqliteResult<std::uint64_t> measure_cron_notepad(core::SqliteDb& db, std::string_view job_id,
                                                       std::string_view key);

// The statement that creates the table, as it shows in sqlite_master.
extern const std::string_view kCronNotepadCreateSql;

}  // namespace ombrel::cron

OMBREL_JSON_DECLARE_CODEC(ombrel::cron::CronNotepadSetPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::cron::CronNotepadDeletePayload);
