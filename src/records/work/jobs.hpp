#pragma once

// Scheduled jobs: the service's own jobs and their runs as the store keeps
// them, the rows of the job listing, and the agent platform's job files that
// the listing also reads.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/time/time.hpp"
#include "json/codec.hpp"
#include "records/work/approvals.hpp"
#include "records/work/choices.hpp"

namespace ombrel::records {

inline constexpr std::string_view kCronSourceOmbrel = "ombrel";
inline constexpr std::string_view kCronSourceTovrinDefault = "tovrin-default";
inline constexpr std::string_view kCronSourceTovrinProfile = "tovrin-profile";

// What a job's monitor last saw. Both values are kept as text, unparsed.
struct CronMonitorState {
  std::optional<std::string> last_output_hash;
  std::optional<std::string> last_changed_at;
};

struct CronJob {
  std::string id;
  std::string name;
  std::string schedule;
  std::string command;
  std::optional<std::string> agent_id;
  std::optional<std::string> profile;
  std::string source{kCronSourceOmbrel};
  bool read_only = false;
  std::string session_target;
  bool enabled = false;
  std::optional<std::string> delivery_mode;
  std::optional<std::string> delivery_target;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::vector<std::string> skills;
  std::vector<std::string> enabled_toolsets;
  std::optional<std::string> script;
  bool no_agent = false;
  // Read from the store but never written back: the listing row carries its
  // own values for these.
  std::vector<std::string> context_from;
  std::optional<bool> attach_to_session;
  std::optional<std::string> monitor_script;
  std::optional<std::string> monitor_url;
  std::optional<CronMonitorState> monitor_state;

  std::optional<std::string> workdir;
  std::optional<core::DateTime> last_run;
  std::optional<core::DateTime> next_run;
  std::optional<std::string> last_status;
  std::uint32_t failure_count = 0;
  std::uint32_t consecutive_errors = 0;
  std::optional<std::string> last_error;
  std::optional<std::string> script_path;
  std::optional<bool> script_exists;
  core::DateTime created_at;
  core::DateTime updated_at;
};

struct CronJobRun {
  std::string id;
  std::string job_id;
  core::DateTime started_at;
  std::optional<core::DateTime> completed_at;
  bool success = false;
  std::optional<std::string> output;
  std::optional<std::string> error;
};

// The store collections: jobs keyed by the name the store holds them under
// (not compared with the job's id), runs in the order they were kept.
using CronJobMap = std::unordered_map<std::string, CronJob>;
using CronJobRunList = std::vector<CronJobRun>;

// One row of the job listing: the job's written keys, then the row's own
// values. Written only.
struct CronJobRow {
  CronJob job;
  std::vector<std::string> context_from;
  std::optional<bool> attach_to_session;
  std::optional<std::string> monitor_script;
  std::optional<std::string> monitor_url;
  std::optional<CronMonitorState> monitor_state;
  CronNotepadListing notepad;
};

// ---------------------------------------------------------------------------
// The agent platform's job file (`cron/jobs.json` of a home). Read only: the
// service edits those files as plain JSON, never through these records.

struct TovrinCronJob {
  std::string id;
  std::string name;
  std::string prompt;
  std::optional<std::string> agent_id;
  std::optional<std::string> profile;
  bool enabled = false;
  TovrinSchedule schedule;
  // Times as the platform wrote them; never parsed here.
  std::optional<std::string> last_run_at;
  std::optional<std::string> next_run_at;
  std::optional<std::string> last_status;
  std::optional<std::string> last_error;
  std::optional<std::string> created_at;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> deliver;
  std::optional<std::string> skill;
  // An absent list stays absent; it is not an empty list.
  std::optional<std::vector<std::string>> skills;
  std::optional<std::vector<std::string>> enabled_toolsets;
  std::optional<std::string> script;
  std::optional<bool> no_agent;
  std::optional<std::vector<std::string>> context_from;
  std::optional<bool> attach_to_session;
  std::optional<std::string> monitor_script;
  std::optional<std::string> monitor_url;
  std::optional<CronMonitorState> monitor_state;
  std::optional<std::string> workdir;
};

struct TovrinCronFile {
  std::vector<TovrinCronJob> jobs;
};

}  // namespace ombrel::records

OMBREL_JSON_DECLARE_CODEC(ombrel::records::CronMonitorState);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::CronJob);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::CronJobRun);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::CronJobRow);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::TovrinCronJob);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::TovrinCronFile);
