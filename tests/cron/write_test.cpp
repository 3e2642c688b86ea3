// The write core: job entries built over what the file holds, the document
// around them, and the redaction of diagnostic members.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/time/clock.hpp"
#include "core/time/time.hpp"
#include "cron/route_errors.hpp"
#include "cron/jobs/write.hpp"
#include "records/work/jobs.hpp"
#include "support/faulty_file_system.hpp"
#include "support/scoped_file_system.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace cron = ombrel::cron;
namespace rec = ombrel::records;
using Json = nlohmann::json;
using ombrel::test::TempDir;

ombrel::core::DateTime wr_time(const char* text) { return *ombrel::core::parse_rfc3339(text); }

rec::CronJob wr_job(const std::string& id, const std::string& name) {
  rec::CronJob job;
  job.id = id;
  job.name = name;
  job.schedule = "0 9 * * *";
  job.command = "say hi";
  job.enabled = true;
  job.created_at = wr_time("2025-01-01T00:00:00Z");
  job.updated_at = job.created_at;
  return job;
}

std::string wr_read(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CronWriteCore, NewJobEntry) {
  ombrel::core::ManualClock clock;
  rec::CronJob job = wr_job("n1", "New");
  job.skills = {"a", "b"};
  job.attach_to_session = false;
  Json expected = Json::parse(R"({
    "agent_id": null, "attach_to_session": false, "base_url": null, "context_from": [],
    "created_at": "2025-01-01T00:00:00+00:00", "deliver": "local", "enabled": true, "enabled_toolsets": [],
    "id": "n1", "last_error": null, "last_run_at": null, "last_status": null, "model": null,
    "monitor_script": null, "monitor_state": null, "monitor_url": null, "name": "New", "next_run_at": null,
    "no_agent": false, "origin": null, "paused_at": null, "paused_reason": null, "profile": null,
    "prompt": "say hi", "provider": null, "repeat": {"completed": 0, "times": null},
    "schedule": {"display": "0 9 * * *", "expr": "0 9 * * *", "kind": "cron"},
    "schedule_display": "0 9 * * *", "script": null, "skill": "a", "skills": ["a", "b"],
    "state": "scheduled", "updated_at": "2023-11-14T22:13:20+00:00", "workdir": null})");
  EXPECT_EQ(cron::build_cron_job_entry(job, nullptr, clock), expected);
}

// Each row: what the store holds, the file's entry, and the members the
// written entry must have (null: the member is left out).
struct EntryCase {
  const char* what;
  void (*change)(rec::CronJob&);
  const char* existing;
  const char* expected;
};

void wr_keep(rec::CronJob&) {}
void wr_disable(rec::CronJob& j) { j.enabled = false; }
void wr_every_30(rec::CronJob& j) { j.schedule = "*/30 * * * *"; }
void wr_any_minute(rec::CronJob& j) { j.schedule = "* * * * *"; }
void wr_success_with_errors(rec::CronJob& j) {
  j.last_status = "success";
  j.consecutive_errors = 3;
}
void wr_failed_with_run(rec::CronJob& j) {
  j.last_status = "failed";
  j.last_run = wr_time("2026-02-01T10:00:00.5Z");
}
void wr_stored_run_state(rec::CronJob& j) {
  j.next_run = wr_time("2026-03-01T09:00:00Z");
  j.last_run = wr_time("2026-02-01T09:00:00Z");
  j.last_status = "ok";
}
void wr_profile_from_agent(rec::CronJob& j) { j.agent_id = "ops"; }

const EntryCase kEntryCases[] = {
    {"a member the service does not set survives", wr_keep, R"({"id": "j", "custom": 1})", R"({"custom": 1})"},
    {"a schedule with a kind is kept", wr_every_30, R"({"schedule": {"kind": "interval", "minutes": 30}})",
     R"({"schedule": {"kind": "interval", "minutes": 30}, "schedule_display": "*/30 * * * *"})"},
    {"a string schedule is normalised, its next run kept", wr_keep,
     R"({"schedule": "0 9 * * *", "next_run_at": "2030-01-01T09:00:00+00:00"})",
     R"({"schedule": {"display": "0 9 * * *", "expr": "0 9 * * *", "kind": "cron"},
         "next_run_at": "2030-01-01T09:00:00+00:00"})"},
    {"an expr object without kind is normalised", wr_keep, R"({"schedule": {"expr": "0 9 * * *", "display": "x"}})",
     R"({"schedule": {"display": "0 9 * * *", "expr": "0 9 * * *", "kind": "cron"}})"},
    {"a changed schedule replaces the file's and clears its next run", wr_keep,
     R"({"schedule": {"kind": "cron", "expr": "0 8 * * *"}, "next_run_at": "2030-01-01T08:00:00+00:00"})",
     R"({"schedule": {"display": "0 9 * * *", "expr": "0 9 * * *", "kind": "cron"}, "next_run_at": null})"},
    {"a schedule form the service does not model is left alone", wr_any_minute, R"({"schedule": 5})",
     R"({"schedule": 5, "schedule_display": "* * * * *"})"},
    {"disabling pauses", wr_disable, R"({"state": "scheduled", "paused_at": "t"})",
     R"({"state": "paused", "paused_at": "t"})"},
    {"a job the platform paused while enabled stays paused", wr_keep,
     R"({"enabled": true, "state": "paused", "paused_reason": "too many errors"})",
     R"({"state": "paused", "paused_reason": "too many errors"})"},
    {"enabling again ends the pause", wr_keep,
     R"({"enabled": false, "state": "paused", "paused_at": "t", "paused_reason": "off"})",
     R"({"state": "scheduled", "paused_at": null, "paused_reason": null})"},
    {"a success status beats consecutive errors", wr_success_with_errors, "null", R"({"last_status": "success"})"},
    {"another status with a last run reads ok", wr_failed_with_run, "null",
     R"({"last_status": "ok", "last_run_at": "2026-02-01T10:00:00.500+00:00"})"},
    {"with nothing stored the file's status stays", wr_keep, R"({"last_status": "running"})",
     R"({"last_status": "running"})"},
    {"the file's run state is never rolled back", wr_stored_run_state,
     R"({"next_run_at": "2026-04-01T09:00:00+00:00", "last_run_at": "2026-03-01T09:00:00+00:00",
         "last_status": "failed", "last_error": "boom", "created_at": "2024-01-01T00:00:00+00:00"})",
     R"({"next_run_at": "2026-04-01T09:00:00+00:00", "last_run_at": "2026-03-01T09:00:00+00:00",
         "last_status": "failed", "last_error": "boom", "created_at": "2024-01-01T00:00:00+00:00"})"},
    {"stored times fill what the file lacks", wr_stored_run_state,
     R"({"next_run_at": null, "last_run_at": null})",
     R"({"next_run_at": "2026-03-01T09:00:00+00:00", "last_run_at": "2026-02-01T09:00:00+00:00"})"},
    {"an unset attach_to_session removes the file's member", wr_keep, R"({"attach_to_session": true})",
     R"({"attach_to_session": null})"},
    {"the profile falls back to the agent", wr_profile_from_agent, "null", R"({"profile": "ops", "agent_id": "ops"})"},
};

TEST(CronWriteCore, EntryRules) {
  ombrel::core::ManualClock clock;
  for (const EntryCase& c : kEntryCases) {
    SCOPED_TRACE(c.what);
    rec::CronJob job = wr_job("j", "Job");
    c.change(job);
    Json existing = Json::parse(c.existing);
    Json entry = cron::build_cron_job_entry(job, existing.is_null() ? nullptr : &existing, clock);
    for (const auto& [key, value] : Json::parse(c.expected).items()) {
      if (value.is_null() && key == "attach_to_session") {
        EXPECT_FALSE(entry.contains(key)) << key;
      } else {
        EXPECT_EQ(entry.value(key, Json("<missing>")), value) << key;
      }
    }
  }
}

TEST(CronWriteCore, DiagnosticKeys) {
  for (const char* key : {"error", "output", "last_error", "run_output", "paused_reason", "a_diagnostic_b"}) {
    EXPECT_TRUE(cron::is_diagnostic_key(key)) << key;
  }
  for (const char* key : {"Error", "errors", "prompt", "output_file", "Diagnostic"}) {
    EXPECT_FALSE(cron::is_diagnostic_key(key)) << key;
  }
}

constexpr const char* kWrSecret = "sk-proj-abcdefghijklmnopqrstuvwxyz0123456789ABCD";

struct WrHome {
  TempDir home;
  ombrel::core::ManualClock clock;
  std::string agent_home = home.str() + "/.tovrin";
  std::filesystem::path file = home.path() / ".tovrin/cron/jobs.json";

  ombrel::core::Result<void> write(std::vector<rec::CronJob> jobs, std::optional<std::string> removed = std::nullopt) {
    return cron::write_cron_job_change(agent_home, std::move(jobs), removed, clock);
  }
};

TEST(CronWriteCore, DocumentKeepsWhatThePlatformWrote) {
  WrHome h;
  h.home.write(".tovrin/cron/jobs.json", Json{{"jobs", Json::array({Json{{"id", "b1"}, {"custom", 1}}, Json{{"id", "platform"}, {"mine", true}, {"note", "caf\u00e9 \x01 \u2028"}},
                                                                 7, Json{{"name", "no id"}}, Json{{"id", "gone"}},
                                                                 Json{{"id", "platform"}, {"run_output", std::string("Bearer ") + kWrSecret}}})},
                                              {"updated_at", "old"},
                                              {"extra", {{"k", 1}}}}
                                             .dump());
  ::chmod(h.file.c_str(), 0640);
  rec::CronJob b = wr_job("b1", "b");
  b.last_error = std::string("failed with Bearer ") + kWrSecret + " in /srv/private/job.log";
  b.command = std::string("use ") + kWrSecret;
  ASSERT_TRUE(h.write({b, wr_job("a1", "A")}, "gone"));

  std::string text = wr_read(h.file);
  EXPECT_EQ(text.back(), '}') << "no line feed after the last brace";
  EXPECT_NE(text.find("\n  \"extra\": {\n    \"k\": 1\n  },"), std::string::npos) << text;
  Json doc = Json::parse(text);
  EXPECT_EQ(text, doc.dump(2)) << "two-space layout, keys sorted, text escaped as before";
  std::vector<Json> ids;
  for (const Json& entry : doc["jobs"]) ids.push_back(entry.is_object() ? entry.value("id", Json()) : entry);
  // The store's jobs by name bytes ("A" before "b"), then the file's others in
  // their order; the deleted job's entry is gone.
  EXPECT_EQ(ids, (std::vector<Json>{"a1", "b1", "platform", 7, nullptr, "platform"}));
  EXPECT_EQ(doc["jobs"][1]["custom"], 1);
  EXPECT_EQ(doc["jobs"][2]["mine"], true);
  EXPECT_EQ(doc["extra"], (Json{{"k", 1}}));
  EXPECT_EQ(doc["updated_at"], "2023-11-14T22:13:20+00:00");

  const std::string last_error = doc["jobs"][1]["last_error"];
  EXPECT_EQ(last_error.find(kWrSecret), std::string::npos) << last_error;
  EXPECT_EQ(last_error.find("/srv/private"), std::string::npos) << last_error;
  EXPECT_EQ(doc["jobs"][5]["run_output"].get<std::string>().find(kWrSecret), std::string::npos);
  EXPECT_EQ(doc["jobs"][1]["prompt"], std::string("use ") + kWrSecret) << "only diagnostic members are redacted";

  struct stat st {};
  ASSERT_EQ(::stat(h.file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The memo of the last write stands in for parsing the file while the file
// holds exactly what that write left, and gives the very bytes a parse gives.
TEST(CronWriteCore, MemoOfTheLastWriteStandsInForTheParse) {
  WrHome memoised, parsed;
  cron::JobFileMemo memo;
  auto both = [&](const std::vector<rec::CronJob>& jobs) {
    ASSERT_TRUE(cron::write_cron_job_change(memoised.agent_home, jobs, std::nullopt, memoised.clock, &memo));
    ASSERT_TRUE(parsed.write(jobs));
    ASSERT_EQ(wr_read(memoised.file), wr_read(parsed.file));
  };
  auto platform_writes = [&](const Json& document) {
    for (WrHome* h : {&memoised, &parsed}) h->home.write(".tovrin/cron/jobs.json", document.dump());
  };
  // Forms the writer reshapes: escapes, exponents, a negative zero, 64-bit
  // edges; and members of every kind the service never sets.
  platform_writes(Json::parse(R"({"jobs": [{"id": "b1", "custom": [1e16, -0.0, 18446744073709551615,
      -9223372036854775808, 0.1, "\u00e9\u0001\/"], "schedule": "0 9 * * *"}, {"id": "p1", "x": {}}],
      "extra": {"z": [], "a": null}})"));
  rec::CronJob a = wr_job("a1", "A");
  rec::CronJob b = wr_job("b1", "b");
  b.last_error = "failed in /srv/private/job.log";
  both({b, a});
  ASSERT_TRUE(memo.valid);

  // Kept only with its bytes: a marker added to the kept document reaches the
  // next write while the file is unchanged, and not once the platform wrote.
  memo.document["memo_marker"] = 1;
  b.enabled = false;
  a.schedule = "*/5 * * * *";
  ASSERT_TRUE(cron::write_cron_job_change(memoised.agent_home, {b, a}, std::nullopt, memoised.clock, &memo));
  EXPECT_EQ(Json::parse(wr_read(memoised.file))["memo_marker"], 1);
  Json document = Json::parse(wr_read(parsed.file));
  document["jobs"][1]["last_run_at"] = "2026-05-01T00:00:00+00:00";
  document["jobs"].push_back(Json{{"id", "p2"}});
  platform_writes(document);
  both({b, a});
  Json written = Json::parse(wr_read(parsed.file));
  EXPECT_EQ(written["jobs"][1]["last_run_at"], "2026-05-01T00:00:00+00:00");
  EXPECT_EQ(written["jobs"].back()["id"], "p2");
  EXPECT_FALSE(written.contains("memo_marker"));
  both({b, a});

  // A write that fails leaves no memo behind (its document was taken).
  {
    ombrel::test::FaultyFileSystem faulty;
    faulty.add({ombrel::test::FsOp::rename, 1, EIO});
    ombrel::test::ScopedFileSystem installed(faulty);
    EXPECT_FALSE(cron::write_cron_job_change(memoised.agent_home, {a}, std::nullopt, memoised.clock, &memo));
  }
  EXPECT_FALSE(memo.valid);
  both({b, a});
  EXPECT_EQ(Json::parse(wr_read(parsed.file))["jobs"].size(), 4u);
}

TEST(CronWriteCore, RefusalsLeaveTheFileAlone) {
  WrHome h;
  h.home.write(".tovrin/cron/jobs.json", "{\"jobs\": [ {\"id\": \"x\"");
  auto refused = h.write({wr_job("a1", "A")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(ombrel::cron::kCronErrors.status(refused.error().code), 500);
  EXPECT_TRUE(refused.error().message.starts_with(
      "Failed to write cron jobs file: existing job file could not be read: "))
      << refused.error().message;
  EXPECT_EQ(wr_read(h.file), "{\"jobs\": [ {\"id\": \"x\"");

  TempDir plain;
  plain.write(".tovrin", "a file where the agent home should be");
  auto no_dir = cron::write_cron_job_change(plain.str() + "/.tovrin", {wr_job("a1", "A")}, std::nullopt, h.clock);
  ASSERT_FALSE(no_dir);
  EXPECT_TRUE(no_dir.error().message.starts_with("Failed to create cron dir: ")) << no_dir.error().message;

  // No file yet: one is made holding the store's jobs.
  WrHome fresh;
  ASSERT_TRUE(fresh.write({wr_job("a1", "A")}));
  EXPECT_EQ(Json::parse(wr_read(fresh.file))["jobs"].size(), 1u);
}

}  // namespace
