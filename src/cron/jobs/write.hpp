#pragma once

// The write core: the root home's job file rebuilt from the store's writable
// jobs, merged into the entries the file already holds, and written back
// with every diagnostic member redacted.
//
// The platform writes the same file from its own processes, so nothing it
// wrote is lost: entries the store does not know and top-level members are
// carried over, a run state the platform recorded is never rolled back, and
// a file that exists but does not read refuses the write.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/time/clock.hpp"
#include "core/time/time.hpp"
#include "core/error.hpp"
#include "records/work/jobs.hpp"

namespace ombrel::cron {

// A job the service may write: not read from a profile's file, not read-only.
bool is_writable_cron_job(const records::CronJob& job);

// UTC with "+00:00", a fraction only when it is not zero.
std::string cron_time_text(const core::DateTime& t);

// "error", "output", a key ending "_error", "_output" or "_reason", or one
// holding "diagnostic" anywhere (case counts).
bool is_diagnostic_key(std::string_view key);

// A copy in which every string below a diagnostic key, at any depth, has
// passed the text redaction with paths labelled; other strings stay.
nlohmann::json redact_diagnostic_fields(const nlohmann::json& value);

// Redacts, pretty-prints (two spaces, no final line feed) and replaces the
// file atomically with `mode`. Blocking. The error is the whole message
// ("Failed to serialize redacted JSON: …" or "Failed to write redacted JSON: …").
std::expected<void, std::string> write_redacted_json_file(const std::string& path, nlohmann::json value, mode_t mode);

// The job file entry of `job`, built over `existing` (the file's entry for
// its id, or null).
nlohmann::json build_cron_job_entry(const records::CronJob& job, const nlohmann::json* existing,
                                    const core::Clock& clock);

// The job file as the service last wrote it: the bytes and the document they
// print. A write that reads back exactly these bytes builds over the kept
// document instead of parsing the file again (the parse, and freeing the
// old document, are most of the core's own work); a file the platform has
// rewritten since differs and is parsed as usual. Only one write at a time
// may use it (callers hold the job-file mutex).
struct JobFileMemo {
  std::string bytes;
  nlohmann::json document;
  bool valid = false;
};

// The root home's job file rebuilt from `writable` (the store's writable
// jobs, copied under its lock): one entry each, ordered by name bytes, then
// the file's other entries unchanged; the entry of `removed_id` is dropped.
// Blocking; callers hold the job-file mutex and no store lock. Errors are
// 500 with "Failed to create cron dir: …" or "Failed to write cron jobs
// file: …". `memo`, when given, is read and left holding this write.
core::Result<void> write_cron_job_change(std::string_view agent_home, std::vector<records::CronJob> writable,
                                         const std::optional<std::string>& removed_id, const core::Clock& clock,
                                         JobFileMemo* memo = nullptr);

}  // namespace ombrel::cron
