#pragma once

// The job listing: the store's copy of the platform's jobs brought in step
// with every job file, then every stored job with its notepad's sizes.
//
// The synchronisation comes in two halves so that no file is read while the
// store is locked: read_cron_job_files reads, parses and checks scripts with
// no store lock (callers hold the job-file mutex), apply_cron_job_files
// changes the store's map under the write lock.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "core/time/clock.hpp"
#include "core/time/time.hpp"
#include "cron/service.hpp"
#include "core/error.hpp"
#include "records/work/jobs.hpp"

namespace ombrel::cron {

// One job file: where it is and the profile it belongs to (none for the root
// home's file).
struct CronFileTarget {
  std::string path;
  std::optional<std::string> profile;
};

// The root file first, then one per entry of <agent home>/profiles in byte
// order of the names (entries of every kind; missing files are skipped
// later).
std::vector<CronFileTarget> cron_job_file_targets(std::string_view agent_home);

// What one pass over the job files found.
struct CronFilesPass {
  // Records in target order then file order; of jobs sharing an id only the
  // first is here.
  std::vector<records::CronJob> jobs;
  // False when a job file that exists could not be read or parsed: then no
  // stored job may be removed.
  bool complete = true;
};

// The stored record built from a platform job of the file of `target`.
records::CronJob cron_job_record(const records::TovrinCronJob& job, const CronFileTarget& target,
                                 std::string_view agent_home, core::DateTime now);

// An RFC 3339 time ("T", "t" or a space; "Z" or an offset) as UTC; none when
// it does not read.
std::optional<core::DateTime> read_cron_time(const std::optional<std::string>& text);

// Blocking: directory listing, file reads, script status queries.
CronFilesPass read_cron_job_files(std::string_view agent_home, const core::Clock& clock);

// Inserts or replaces every record of the pass; after a complete pass removes
// the platform's records (sources "tovrin-default" and "tovrin-profile")
// whose id no file listed. Other records are never touched. Returns the
// replaced and removed records, for the caller to free once it has let go
// of the store's lock.
std::vector<records::CronJob> apply_cron_job_files(records::CronJobMap& jobs, CronFilesPass pass);

// apply_cron_job_files in two halves, so that the store's write lock is held
// for lookups and swaps only: prepare_cron_job_files gathers the pass's ids
// and their set with no lock held; apply_prepared_cron_job_files makes the
// same change as apply_cron_job_files and returns the same records.
struct PreparedCronFiles {
  CronFilesPass pass;
  std::vector<std::string> ids;
  // Views of `ids`' strings, which a move of the vector leaves in place.
  std::unordered_set<std::string_view> listed;
};
PreparedCronFiles prepare_cron_job_files(CronFilesPass pass);
std::vector<records::CronJob> apply_prepared_cron_job_files(records::CronJobMap& jobs, PreparedCronFiles prepared);

// Both halves under the job-file mutex: read off the runtime, apply under the
// store's write lock.
boost::asio::awaitable<void> list_cron_jobs_all_profiles(CronService& service);

// Earliest next run first, records without one last, ties by id.
void sort_cron_jobs(std::vector<records::CronJob>& jobs);

// The reply row of one stored record with the given notepad listing.
records::CronJobRow cron_job_row(records::CronJob job, records::CronNotepadListing notepad);

// The reply row of one stored record: the record with its notepad's listing,
// values withheld. Blocking (it reads the notepad database).
core::Result<records::CronJobRow> load_cron_job_notepad_summary(std::string_view home, records::CronJob job);

// GET /api/cron-jobs: the rows as a JSON array.
boost::asio::awaitable<core::Result<std::string>> list_cron_jobs(CronService& service);

}  // namespace ombrel::cron
