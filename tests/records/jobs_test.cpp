// Scheduled jobs: the store's jobs and runs, listing rows, the agent
// platform's job files and their schedules.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

#include "json/codec.hpp"
#include "json/record.hpp"
#include "record_table.hpp"
#include "records/work/jobs.hpp"

namespace {

// A schedule is only ever read as a member of a job.
struct ScheduleHolder {
  ombrel::records::TovrinSchedule s;
};

}  // namespace

template <>
struct ombrel::json::Record<ScheduleHolder> {
  static constexpr std::string_view name = "ScheduleHolder";
  static constexpr FieldInfo fields[] = {field<&ScheduleHolder::s>("s")};
};

namespace {

namespace json = ombrel::json;
namespace rec = ombrel::records;
using record_table::expect_refusals;
using record_table::expect_writes;

// The always-required keys of a stored job, to which rows add their own.
constexpr std::string_view kJobHead = R"("id":"j1","name":"N","schedule":"0 * * * *","command":"c",)";
constexpr std::string_view kJobTail =
    R"("session_target":"main","enabled":true,"failure_count":0,"consecutive_errors":0,)"
    R"("created_at":"2026-03-01T08:00:00Z","updated_at":"2026-03-01T09:00:00Z")";

std::string job(std::string_view extra = "") {
  return "{" + std::string(kJobHead) + std::string(extra) + std::string(kJobTail) + "}";
}

// What a stored job with nothing optional is written as.
constexpr std::string_view kBareJobWritten =
    R"({"id":"j1","name":"N","schedule":"0 * * * *","command":"c","agent_id":null,"profile":null,)"
    R"("source":"ombrel","read_only":false,"session_target":"main","enabled":true,"delivery_mode":null,)"
    R"("delivery_target":null,"provider":null,"model":null,"skills":[],"enabled_toolsets":[],"script":null,)"
    R"("no_agent":false,"workdir":null,"last_run":null,"next_run":null,"last_status":null,"failure_count":0,)"
    R"("consecutive_errors":0,"last_error":null,"script_path":null,"script_exists":null,)"
    R"("created_at":"2026-03-01T08:00:00Z","updated_at":"2026-03-01T09:00:00Z"})";

TEST(JobRecords, StoredJob) {
  const std::string bare = job();
  const std::string read_only_keys =
      job(R"("monitor_url":"u1","context_from":["a"],"attach_to_session":true,"monitor_script":"m",)"
          R"("monitor_state":{"last_output_hash":"h"},)");
  const std::string offset_time = job(R"("last_run":"2026-03-01 08:15:30+02:00","next_run":null,)");
  const std::string full_counts = job(R"("failure_count":4294967295,"source":"tovrin-profile","skills":["s"],)");
  std::string with_counts = full_counts;
  with_counts.replace(with_counts.find(R"("failure_count":0,)"), 18, "");

  std::string bare_ok(kBareJobWritten);
  std::string offset_ok = bare_ok;
  offset_ok.replace(offset_ok.find(R"("last_run":null)"), 15, R"("last_run":"2026-03-01T06:15:30Z")");
  std::string counts_ok = bare_ok;
  counts_ok.replace(counts_ok.find(R"("source":"ombrel")"), 17, R"("source":"tovrin-profile")");
  counts_ok.replace(counts_ok.find(R"("skills":[])"), 11, R"("skills":["s"])");
  counts_ok.replace(counts_ok.find(R"("failure_count":0)"), 17, R"("failure_count":4294967295)");

  // The array form: 34 values, the five read-only ones between no_agent and
  // workdir.
  const std::string array_form =
      R"(["j1","N","0 * * * *","c",null,null,"ombrel",false,"main",true,null,null,null,null,[],[],null,false,)"
      R"(["ctx"],null,null,null,null,null,null,null,null,0,0,null,null,null,)"
      R"("2026-03-01T08:00:00Z","2026-03-01T09:00:00Z"])";

  expect_writes<rec::CronJob>({
      {"missing source, read_only, no_agent, skills and enabled_toolsets take their defaults", bare, bare_ok},
      {"the five read-only keys are read and never written", read_only_keys, bare_ok},
      {"a date-time with an offset is held in UTC; null is absent", offset_time, offset_ok},
      {"u32 counts keep their full range", with_counts, counts_ok},
      {"array form", array_form, bare_ok},
  });

  auto read = json::from_text<rec::CronJob>(read_only_keys);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->monitor_url, "u1");
  EXPECT_EQ(read->context_from, std::vector<std::string>{"a"});
  ASSERT_TRUE(read->monitor_state.has_value());
  EXPECT_EQ(read->monitor_state->last_output_hash, "h");
  EXPECT_FALSE(read->monitor_state->last_changed_at.has_value());

  std::string short_array = array_form;
  short_array.replace(short_array.find(R"(,"2026-03-01T09:00:00Z")"), 23, "");
  std::string negative = bare;
  negative.replace(negative.find(R"("failure_count":0)"), 17, R"("failure_count":-1)");
  std::string too_large = bare;
  too_large.replace(too_large.find(R"("consecutive_errors":0)"), 22, R"("consecutive_errors":4294967296)");

  expect_refusals<rec::CronJob>({
      {"null is refused for a key with a default", job(R"("skills":null,)"),
       "invalid type: null, expected a sequence at line 1 column 72"},
      {"null source", job(R"("source":null,)"), "invalid type: null, expected a string at line 1 column 72"},
      {"a negative count", negative, "invalid value: integer `-1`, expected u32 at line 1 column 116"},
      {"a count beyond 32 bits", too_large,
       "invalid value: integer `4294967296`, expected u32 at line 1 column 147"},
      {"session_target is required", R"({"id":"j","name":"n","schedule":"s","command":"c","enabled":true})",
       "missing field `session_target` at line 1 column 65"},
      {"a time that is no date-time", job(R"("next_run":"soon",)"),
       "input contains invalid characters at line 1 column 76"},
      {"an array form one short names the 34 keys", short_array,
       "invalid length 33, expected struct CronJob with 34 elements at line 1 column 190"},
  });
}

TEST(JobRecords, StoreCollections) {
  // Member names are kept as given, the later of two wins, and each value
  // may take the array form.
  auto jobs = json::from_text<rec::CronJobMap>("{\"a\":" + job() + ",\"x\":" + job() + ",\"a\":" +
                                               job(R"("profile":"p",)") + "}");
  ASSERT_TRUE(jobs.has_value()) << jobs.error().text();
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ(jobs->at("a").profile, "p");
  EXPECT_EQ(jobs->at("x").id, "j1");

  auto bad = json::from_text<rec::CronJobMap>(R"({"a":"job"})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "invalid type: string \"job\", expected struct CronJob at line 1 column 10");

  expect_writes<rec::CronJobRun>({
      {"output and error absent are written as null",
       R"({"id":"r","job_id":"j","started_at":"2026-03-01T08:00:00.250Z","success":true})",
       R"({"id":"r","job_id":"j","started_at":"2026-03-01T08:00:00.250Z","completed_at":null,"success":true,"output":null,"error":null})"},
  });
  expect_refusals<rec::CronJobRun>({
      {"success is required", R"({"id":"r","job_id":"j","started_at":"2026-03-01T08:00:00Z"})",
       "missing field `success` at line 1 column 59"},
      {"an array form of six values lacks error", R"(["r","j","2026-03-01T08:00:00Z",null,false,null])",
       "invalid length 6, expected struct CronJobRun with 7 elements at line 1 column 48"},
  });
}

TEST(JobRecords, MonitorState) {
  expect_writes<rec::CronMonitorState>({
      {"an empty object is a state with both values absent", "{}",
       R"({"last_output_hash":null,"last_changed_at":null})"},
      {"either array element may be missing", R"(["h"])", R"({"last_output_hash":"h","last_changed_at":null})"},
      {"the change time is text, never parsed", R"({"last_changed_at":"yesterday","x":1})",
       R"({"last_output_hash":null,"last_changed_at":"yesterday"})"},
  });
  expect_refusals<rec::CronMonitorState>({
      {"a bare string", R"("h")", "invalid type: string \"h\", expected struct CronMonitorState at line 1 column 3"},
      {"a key given twice", R"({"last_output_hash":"a","last_output_hash":"b"})",
       "duplicate field `last_output_hash` at line 1 column 42"},
  });
}

TEST(JobRecords, ListingRowAlwaysHas35Keys) {
  auto stored = json::from_text<rec::CronJob>(job(R"("monitor_url":"ignored",)"));
  ASSERT_TRUE(stored.has_value());
  rec::CronJobRow row;
  row.job = *stored;
  row.notepad = rec::make_cron_notepad_listing({}, false);

  std::string written = json::to_text(row);
  std::string expected(kBareJobWritten);
  expected.pop_back();
  expected +=
      R"(,"context_from":[],"attach_to_session":null,"monitor_script":null,"monitor_url":null,"monitor_state":null,)"
      R"("notepad":{"entries":[],"used_bytes":0,"max_total_bytes":65536,"max_value_bytes":16384,)"
      R"("max_key_chars":128,"values_redacted":true}})";
  EXPECT_EQ(written, expected);
  EXPECT_EQ(json::parse(written)->size(), 35u);

  // A state with both values absent is an object, not null; the in-memory
  // form holds the same 35 keys.
  row.monitor_state.emplace();
  row.monitor_url = "u";
  json::Value v = json::to_value(row);
  EXPECT_EQ(v.size(), 35u);
  EXPECT_EQ(json::dump(v["monitor_state"]), R"({"last_changed_at":null,"last_output_hash":null})");
  EXPECT_EQ(v["monitor_url"], "u");
  EXPECT_NE(json::to_text(row).find(R"("monitor_state":{"last_output_hash":null,"last_changed_at":null},"notepad")"),
            std::string::npos);
}

TEST(JobRecords, Schedules) {
  expect_writes<ScheduleHolder>({
      {"cron shape keeps the expression unchanged", R"({"s":{"expr":"*/5  * * * *"}})", R"({"s":{"expr":"*/5  * * * *"}})"},
      {"minutes shape", R"({"s":{"minutes":30}})", R"({"s":{"minutes":30}})"},
      {"cron is tried first", R"({"s":{"minutes":15,"expr":"@daily"}})", R"({"s":{"expr":"@daily"}})"},
      {"a numeric expr fails cron, so minutes is taken", R"({"s":{"minutes":15,"expr":7}})", R"({"s":{"minutes":15}})"},
      {"an extra key beside expr is dropped", R"({"s":{"expr":"e","display":"every"}})", R"({"s":{"expr":"e"}})"},
      {"the full u32 range", R"({"s":{"minutes":4294967295}})", R"({"s":{"minutes":4294967295}})"},
      // Whatever fits neither shape is kept as the file holds it.
      {"negative minutes", R"({"s":{"minutes":-5}})", R"({"s":{"minutes":-5}})"},
      {"fractional minutes", R"({"s":{"minutes":30.5}})", R"({"s":{"minutes":30.5}})"},
      {"minutes as text", R"({"s":{"minutes":"30"}})", R"({"s":{"minutes":"30"}})"},
      {"an array", R"({"s":["* * * * *"]})", R"({"s":["* * * * *"]})"},
      {"a bare string", R"({"s":"0 9 * * *"})", R"({"s":"0 9 * * *"})"},
      {"null", R"({"s":null})", R"({"s":null})"},
  });
  auto other = json::from_text<ScheduleHolder>(R"({"s":{"kind":"interval","every":"1d"}})");
  ASSERT_TRUE(other.has_value());
  ASSERT_TRUE(std::holds_alternative<rec::TovrinOtherSchedule>(other->s));
  EXPECT_EQ(std::get<rec::TovrinOtherSchedule>(other->s).value.get()["every"], "1d");
}

TEST(JobRecords, AgentJobFile) {
  auto read_file = [](std::string_view text) { return json::from_text<rec::TovrinCronFile>(text); };

  auto empty = read_file(R"({"jobs": [], "updated_at": "2026-03-01T00:00:00Z"})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->jobs.empty());

  auto file = read_file(R"({"jobs":[
    {"id":"a","name":"A","prompt":"p","schedule":{"minutes":5}},
    {"id":"b","name":"B","prompt":"q","schedule":{"expr":"0 9 * * *"},"enabled":true,"skills":[],
     "enabled_toolsets":null,"last_run_at":"not a time","repeat":{"times":3},"state":"scheduled",
     "schedule_display":"daily","monitor_state":{"last_output_hash":"ab"}}]})");
  ASSERT_TRUE(file.has_value()) << file.error().text();
  ASSERT_EQ(file->jobs.size(), 2u);
  const rec::TovrinCronJob& a = file->jobs[0];
  EXPECT_FALSE(a.enabled);
  EXPECT_FALSE(a.skills.has_value());  // absent stays absent, not []
  EXPECT_FALSE(a.monitor_state.has_value());
  EXPECT_EQ(std::get<rec::TovrinIntervalSchedule>(a.schedule).minutes, 5u);
  const rec::TovrinCronJob& b = file->jobs[1];
  EXPECT_TRUE(b.enabled);
  ASSERT_TRUE(b.skills.has_value());
  EXPECT_TRUE(b.skills->empty());
  EXPECT_FALSE(b.enabled_toolsets.has_value());
  EXPECT_EQ(b.last_run_at, "not a time");
  EXPECT_EQ(std::get<rec::TovrinCronSchedule>(b.schedule).expr, "0 9 * * *");
  ASSERT_TRUE(b.monitor_state.has_value());
  EXPECT_EQ(b.monitor_state->last_output_hash, "ab");
  EXPECT_FALSE(b.monitor_state->last_changed_at.has_value());

  // Seven array values reach schedule; everything after it is absent.
  auto short_job = json::from_text<rec::TovrinCronJob>(R"(["i","n","p",null,"prof",true,{"expr":"e"}])");
  ASSERT_TRUE(short_job.has_value()) << short_job.error().text();
  EXPECT_EQ(short_job->profile, "prof");
  EXPECT_TRUE(short_job->enabled);
  EXPECT_FALSE(short_job->workdir.has_value());

  expect_refusals<rec::TovrinCronFile>({
      {"jobs is required", "{}", "missing field `jobs` at line 1 column 2"},
      {"jobs given twice", R"({"jobs":[],"jobs":[]})", "duplicate field `jobs` at line 1 column 17"},
      {"jobs must be an array", R"({"jobs":{}})", "invalid type: map, expected a sequence at line 1 column 8"},
      {"a job that is a string", R"({"jobs":["a"]})",
       "invalid type: string \"a\", expected struct TovrinCronJob at line 1 column 12"},
  });
  constexpr std::string_view kMin = R"("id":"a","name":"A","prompt":"p","schedule":{"expr":"e"})";
  expect_refusals<rec::TovrinCronJob>({
      {"schedule is required", R"({"id":"a","name":"A","prompt":"p"})", "missing field `schedule` at line 1 column 34"},
      {"enabled null is not disabled", "{" + std::string(kMin) + R"(,"enabled":null})",
       "invalid type: null, expected a boolean at line 1 column 72"},
      {"a list holding a number", "{" + std::string(kMin) + R"(,"skills":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 69"},
      {"two array values", R"(["a","b"])", "invalid length 2, expected struct TovrinCronJob with 26 elements at line 1 column 9"},
      {"three to six array values stop at schedule", R"(["a","b","c",null,null,false])",
       "invalid length 6, expected struct TovrinCronJob with 26 elements at line 1 column 29"},
  });
}

}  // namespace
