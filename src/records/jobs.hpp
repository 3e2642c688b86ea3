#pragma once

// Scheduled jobs: the service's own jobs and their runs as the store keeps
// them, the rows of the job listing, and the agent platform's job files that
// the listing also reads.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/time.hpp"
#include "json/codec.hpp"
#include "records/approvals.hpp"
#include "records/choices.hpp"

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

namespace ombrel::json {

template <>
struct Record<records::CronMonitorState> {
  using T = records::CronMonitorState;
  static constexpr std::string_view name = "CronMonitorState";
  // Either element may be missing from the array form too.
  static constexpr FieldInfo fields[] = {
      field<&T::last_output_hash>("last_output_hash").or_default(),
      field<&T::last_changed_at>("last_changed_at").or_default(),
  };
};

template <>
struct Record<records::CronJob> {
  using T = records::CronJob;
  static constexpr std::string_view name = "CronJob";
  // Field order is the array form's; the five read-only keys sit between
  // no_agent and workdir.
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::name>("name"),
      field<&T::schedule>("schedule"),
      field<&T::command>("command"),
      field<&T::agent_id>("agent_id"),
      field<&T::profile>("profile"),
      field<&T::source>("source").or_default(),
      field<&T::read_only>("read_only").or_default(),
      field<&T::session_target>("session_target"),
      field<&T::enabled>("enabled"),
      field<&T::delivery_mode>("delivery_mode"),
      field<&T::delivery_target>("delivery_target"),
      field<&T::provider>("provider"),
      field<&T::model>("model"),
      field<&T::skills>("skills").or_default(),
      field<&T::enabled_toolsets>("enabled_toolsets").or_default(),
      field<&T::script>("script"),
      field<&T::no_agent>("no_agent").or_default(),
      field<&T::context_from>("context_from").or_default().never_written(),
      field<&T::attach_to_session>("attach_to_session").never_written(),
      field<&T::monitor_script>("monitor_script").never_written(),
      field<&T::monitor_url>("monitor_url").never_written(),
      field<&T::monitor_state>("monitor_state").never_written(),
      field<&T::workdir>("workdir"),
      field<&T::last_run>("last_run"),
      field<&T::next_run>("next_run"),
      field<&T::last_status>("last_status"),
      field<&T::failure_count>("failure_count"),
      field<&T::consecutive_errors>("consecutive_errors"),
      field<&T::last_error>("last_error"),
      field<&T::script_path>("script_path"),
      field<&T::script_exists>("script_exists"),
      field<&T::created_at>("created_at"),
      field<&T::updated_at>("updated_at"),
  };
};

template <>
struct Record<records::CronJobRun> {
  using T = records::CronJobRun;
  static constexpr std::string_view name = "CronJobRun";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::job_id>("job_id"),
      field<&T::started_at>("started_at"),
      field<&T::completed_at>("completed_at"),
      field<&T::success>("success"),
      field<&T::output>("output"),
      field<&T::error>("error"),
  };
};

// A row is the job's written keys followed by the row's own; it has no
// reader, since nothing reads a listing back.
template <>
struct Codec<records::CronJobRow> {
  using T = records::CronJobRow;
  static constexpr FieldInfo kOwnFields[] = {
      field<&T::context_from>("context_from"),
      field<&T::attach_to_session>("attach_to_session"),
      field<&T::monitor_script>("monitor_script"),
      field<&T::monitor_url>("monitor_url"),
      field<&T::monitor_state>("monitor_state"),
      field<&T::notepad>("notepad"),
  };

  static void write(Writer& w, const T& row) {
    w.begin_object();
    for (const FieldInfo& f : Record<records::CronJob>::fields) {
      if (!f.written || (f.omit && f.omit(&row.job))) continue;
      w.plain_key(f.name);
      f.write(w, &row.job);
    }
    for (const FieldInfo& f : kOwnFields) {
      w.plain_key(f.name);
      f.write(w, &row);
    }
    w.end_object();
  }
  static void to_value(const T& row, Value& out) {
    Codec<records::CronJob>::to_value(row.job, out);
    for (const FieldInfo& f : kOwnFields) f.to_value(&row, out[std::string(f.name)]);
  }
};

template <>
struct Record<records::TovrinCronJob> {
  using T = records::TovrinCronJob;
  static constexpr std::string_view name = "TovrinCronJob";
  // Every optional key has a default so that a short array form reads.
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::name>("name"),
      field<&T::prompt>("prompt"),
      field<&T::agent_id>("agent_id").or_default(),
      field<&T::profile>("profile").or_default(),
      field<&T::enabled>("enabled").or_default(),
      field<&T::schedule>("schedule"),
      field<&T::last_run_at>("last_run_at").or_default(),
      field<&T::next_run_at>("next_run_at").or_default(),
      field<&T::last_status>("last_status").or_default(),
      field<&T::last_error>("last_error").or_default(),
      field<&T::created_at>("created_at").or_default(),
      field<&T::model>("model").or_default(),
      field<&T::provider>("provider").or_default(),
      field<&T::deliver>("deliver").or_default(),
      field<&T::skill>("skill").or_default(),
      field<&T::skills>("skills").or_default(),
      field<&T::enabled_toolsets>("enabled_toolsets").or_default(),
      field<&T::script>("script").or_default(),
      field<&T::no_agent>("no_agent").or_default(),
      field<&T::context_from>("context_from").or_default(),
      field<&T::attach_to_session>("attach_to_session").or_default(),
      field<&T::monitor_script>("monitor_script").or_default(),
      field<&T::monitor_url>("monitor_url").or_default(),
      field<&T::monitor_state>("monitor_state").or_default(),
      field<&T::workdir>("workdir").or_default(),
  };
};

template <>
struct Record<records::TovrinCronFile> {
  static constexpr std::string_view name = "TovrinCronFile";
  static constexpr FieldInfo fields[] = {field<&records::TovrinCronFile::jobs>("jobs")};
};

}  // namespace ombrel::json
