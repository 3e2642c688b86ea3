#pragma once

// Creating, changing and deleting the root home's jobs. Each route changes
// the store's copy, mirrors the writable jobs into the job file and lets
// the platform's code complete it.
//
// Every route holds the job-file mutex for its whole run, so changes apply
// one at a time; the store's lock is taken only to copy a job and to change
// the map, never across a file write, the refresh child or a notepad read.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cron/service.hpp"
#include "core/error.hpp"
#include "json/codec.hpp"
#include "records/work/jobs.hpp"

namespace ombrel::cron {

// The body of POST /api/cron-jobs; every key but the first two optional.
struct CreateCronJobPayload {
  std::string name;
  std::string schedule;
  std::optional<std::string> command;
  std::optional<std::string> agent_id;
  std::optional<std::string> profile;
  std::optional<std::string> session_target;
  std::optional<bool> enabled;
  std::optional<std::string> delivery_mode;
  std::optional<std::string> delivery_target;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> skills;
  std::optional<std::vector<std::string>> enabled_toolsets;
  std::optional<std::string> script;
  std::optional<bool> no_agent;
  std::optional<std::vector<std::string>> context_from;
  std::optional<bool> attach_to_session;
  std::optional<std::string> monitor_script;
  std::optional<std::string> monitor_url;
  std::optional<std::string> workdir;
};

// The body of PATCH /api/cron-jobs/:job_id: the same keys, all optional.
struct UpdateCronJobPayload {
  std::optional<std::string> name;
  std::optional<std::string> schedule;
  std::optional<std::string> command;
  std::optional<std::string> agent_id;
  std::optional<std::string> profile;
  std::optional<std::string> session_target;
  std::optional<bool> enabled;
  std::optional<std::string> delivery_mode;
  std::optional<std::string> delivery_target;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::vector<std::string>> skills;
  std::optional<std::vector<std::string>> enabled_toolsets;
  std::optional<std::string> script;
  std::optional<bool> no_agent;
  std::optional<std::vector<std::string>> context_from;
  std::optional<bool> attach_to_session;
  std::optional<std::string> monitor_script;
  std::optional<std::string> monitor_url;
  std::optional<std::string> workdir;
};

// The trimmed text; none when absent or blank.
std::optional<std::string> trimmed_non_empty(const std::optional<std::string>& text);

// Entries trimmed, blanks and repeats dropped, first occurrence first.
std::vector<std::string> normalize_context_from(const std::vector<std::string>& entries);

// The working folder as stored: trimmed, blank is none, a leading "~/"
// expanded against `home`.
std::optional<std::string> normalize_cron_workdir(const std::optional<std::string>& text, std::string_view home);

// 400 with the first check's message that fails. Blocking: it queries the
// working folder's status.
core::Result<void> validate_cron_job(const records::CronJob& job, std::string_view home);

// The new record of a create body (id, times and defaults filled in).
records::CronJob build_created_cron_job(const CreateCronJobPayload& body, std::string_view home, core::DateTime now);

// The body's keys applied to a stored record (times are left to the caller).
void apply_cron_job_update(records::CronJob& job, const UpdateCronJobPayload& body, std::string_view home);

// 409 "Cron job <id> is read-only because it belongs to Tovrin profile <p>"
// for a job that is not writable.
core::Result<void> check_cron_job_writable(const records::CronJob& job, std::string_view job_id);

// POST /api/cron-jobs: the new job's row.
boost::asio::awaitable<core::Result<records::CronJobRow>> create_cron_job(CronService& service,
                                                                          const CreateCronJobPayload& body);
// PATCH /api/cron-jobs/:job_id: the changed job's row.
boost::asio::awaitable<core::Result<records::CronJobRow>> update_cron_job(CronService& service,
                                                                          const std::string& job_id,
                                                                          const UpdateCronJobPayload& body);
// DELETE /api/cron-jobs/:job_id (204); the job's runs leave the store too.
boost::asio::awaitable<core::Result<void>> delete_cron_job(CronService& service, const std::string& job_id);

}  // namespace ombrel::cron

OMBREL_JSON_DECLARE_CODEC(ombrel::cron::CreateCronJobPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::cron::UpdateCronJobPayload);
