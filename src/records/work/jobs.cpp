#include "records/work/jobs.hpp"

#include <nlohmann/json.hpp>

#include <utility>

#include "json/record.hpp"

// The field tables: only this file instantiates the codec for them.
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
struct CronJobRowCodec {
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

namespace detail {

// The schedule of a job file entry. Only an object can take one of the two
// object shapes, so any other value (a cron string, the usual form) is kept
// as it is without trying them: a refused try throws, which costs far more
// than reading the value.
struct TovrinScheduleField {
  static void read(Reader& r, records::TovrinSchedule& out) {
    if (r.peek() == '{') {
      Codec<records::TovrinSchedule>::read(r, out);
      return;
    }
    records::TovrinOtherSchedule other;
    Codec<records::TovrinOtherSchedule>::read(r, other);
    out = std::move(other);
  }
  static void from_value(const Value& v, records::TovrinSchedule& out) {
    Codec<records::TovrinSchedule>::from_value(v, out);
  }
  static void write(Writer& w, const records::TovrinSchedule& v) { Codec<records::TovrinSchedule>::write(w, v); }
  static void to_value(const records::TovrinSchedule& v, Value& out) { Codec<records::TovrinSchedule>::to_value(v, out); }
};

}  // namespace detail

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
      FieldSpec<&T::schedule, detail::TovrinScheduleField>("schedule"),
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
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::CronMonitorState);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::CronJob);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::CronJobRun);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::TovrinCronJob);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::TovrinCronFile);

void ombrel::json::Codec<ombrel::records::CronJobRow>::write(Writer& w, const ombrel::records::CronJobRow& v) {
  CronJobRowCodec::write(w, v);
}
void ombrel::json::Codec<ombrel::records::CronJobRow>::to_value(const ombrel::records::CronJobRow& v, Value& out) {
  CronJobRowCodec::to_value(v, out);
}
