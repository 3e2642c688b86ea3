// The job-file helpers: schedule text, skill list, script path and the id
// rule the run history applies before touching a file.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

#include "cron/jobs/job_file.hpp"
#include "json/codec.hpp"

namespace {

namespace cron = ombrel::cron;
namespace rec = ombrel::records;
using Opt = std::optional<std::string>;

rec::TovrinSchedule schedule_of(const std::string& json_text) {
  auto job = cron::parse_cron_job_file(R"({"jobs":[{"id":"a","name":"A","prompt":"p","schedule":)" + json_text + "}]}");
  EXPECT_TRUE(job.has_value()) << json_text << ": " << job.error();
  return job ? job->jobs.at(0).schedule : rec::TovrinSchedule{};
}

TEST(CronJobFile, ScheduleText) {
  struct Case {
    std::string schedule;
    std::string text;
  };
  const Case cases[] = {
      {R"({"kind":"cron","display":"daily","expr":"0 9 * * *"})", "0 9 * * *"},
      {R"({"minutes":15})", "*/15 * * * *"},
      {R"({"minutes":90})", "*/90 * * * *"},
      {R"({"minutes":15,"expr":"@daily"})", "@daily"},
      {R"({"minutes":-1})", "* * * * *"},
      {R"({"every":"1d"})", "* * * * *"},
      {"null", "* * * * *"},
      {"[1,2]", "* * * * *"},
      // A string is a schedule in the platform's own shorthand: shown as it is,
      // never as "every minute".
      {R"("0 9 * * *")", "0 9 * * *"},
  };
  for (const Case& c : cases) EXPECT_EQ(cron::cron_schedule_text(schedule_of(c.schedule)), c.text) << c.schedule;
}

TEST(CronJobFile, ReaderFailsForTheWholeFile) {
  auto ok = cron::parse_cron_job_file(
      " \n{\"jobs\":[{\"id\":\"a\",\"name\":\"A\",\"prompt\":\"p\",\"schedule\":\"weird\",\"repeat\":{\"times\":3},"
      "\"state\":\"scheduled\",\"paused_at\":null,\"monitor_state\":{}}],\"updated_at\":\"x\"}\t\r\n");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  EXPECT_FALSE(ok->jobs[0].enabled);
  ASSERT_TRUE(ok->jobs[0].monitor_state.has_value());
  EXPECT_FALSE(ok->jobs[0].monitor_state->last_output_hash.has_value());
  const char* bad[] = {
      "",
      "{}",
      R"({"jobs":{}})",
      R"({"jobs":[{"id":"a","name":"A","schedule":{"expr":"e"}}]})",
      R"({"jobs":[{"id":"a","name":"A","prompt":"p","schedule":{"expr":"e"},"enabled":null}]})",
      R"({"jobs":[{"id":"a","name":"A","prompt":"p","schedule":{"expr":"e"},"last_run_at":5}]})",
      R"({"jobs":[{"id":"a","id":"b","name":"A","prompt":"p","schedule":{"expr":"e"}}]})",
      R"({"jobs":[]} x)",
  };
  for (const char* text : bad) EXPECT_FALSE(cron::parse_cron_job_file(text).has_value()) << text;
}

TEST(CronJobFile, SkillList) {
  using List = std::vector<std::string>;
  EXPECT_EQ(cron::cron_job_skill_list(Opt("web"), List{}), List{});
  EXPECT_EQ(cron::cron_job_skill_list(Opt("  web "), std::nullopt), List{"web"});
  EXPECT_EQ(cron::cron_job_skill_list(std::nullopt, List{"web", " web", "", "  ", "mail", "web"}),
            (List{"web", "mail"}));
  EXPECT_EQ(cron::cron_job_skill_list(std::nullopt, std::nullopt), List{});
}

TEST(CronJobFile, ScriptPath) {
  struct Case {
    Opt profile, script, path;
  };
  const Case cases[] = {
      {std::nullopt, Opt("  /opt/run.sh  "), Opt("/opt/run.sh")},
      {Opt("p"), Opt("check.py"), Opt("/h/.tovrin/profiles/p/scripts/check.py")},
      {Opt("  "), Opt("check.py"), Opt("/h/.tovrin/scripts/check.py")},
      {std::nullopt, Opt(" check.py\t"), Opt("/h/.tovrin/scripts/check.py")},
      {Opt("p"), Opt("   "), std::nullopt},
      {Opt("p"), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cron::resolve_cron_script_path("/h/.tovrin", c.profile, c.script), c.path) << c.script.value_or("-");
  }
  EXPECT_EQ(cron::resolve_cron_script_path("/h/.tovrin/", std::nullopt, Opt("x")), "/h/.tovrin/scripts/x");
}

TEST(CronJobFile, PlainJobIds) {
  for (std::string id : {std::string("daily-report"), std::string("a.b"), std::string("caf\xc3\xa9"),
                         std::string(255, 'x')}) {
    EXPECT_TRUE(cron::is_plain_cron_job_id(id)) << id;
  }
  for (std::string id : {std::string(), std::string("."), std::string(".."), std::string("../x"),
                         std::string("a/b"), std::string("a\\b"), std::string("a\0b", 3), std::string("a\nb"),
                         std::string("a\xc2\x85"), std::string(256, 'x')}) {
    EXPECT_FALSE(cron::is_plain_cron_job_id(id)) << id;
  }
}

}  // namespace
