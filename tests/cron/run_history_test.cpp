// Run history: output files summarised, paired with session files, newest
// first.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <string>
#include <vector>

#include "core/time/clock.hpp"
#include "cron/route_errors.hpp"
#include "cron/runs/run_history.hpp"
#include "cron/service.hpp"
#include "http/request.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "support/service_context.hpp"
#include "store/store_writes.hpp"
#include "support/store_service.hpp"

namespace {

namespace cron = ombrel::cron;
namespace rec = ombrel::records;
using Json = nlohmann::json;
using ombrel::test::TempDir;
using Opt = std::optional<std::string>;

TEST(CronRunHistory, StatusLines) {
  struct Case {
    std::string line;
    Opt value;
  };
  const Case cases[] = {
      {"Status: SILENT", Opt("silent")},
      {"- **Status:** no_change", Opt("no_change")},
      {"**Status**: blocked by approval", Opt("blocked by approval")},
      {"\xE2\x80\x83 * - Status :  \xC3\x89RROR  ", Opt("\xC3\xA9rror")},  // em space, É
      {"  status:", Opt("")},
      {"Status blocked", std::nullopt},
      {"State: ok", std::nullopt},
      {"Statuses: ok", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(cron::parse_cron_status_line(c.line), c.value) << c.line;
}

TEST(CronRunHistory, OutputSummaries) {
  struct Case {
    const char* name;
    std::string text;
    std::string status;
    Opt output, error;
  };
  const Case cases[] = {
      {"plain response", "# Run\n## Response\n\n  All good.  \n", "ok", Opt("All good."), std::nullopt},
      {"empty text", "", "ok", std::nullopt, std::nullopt},
      {"no response and an error", "## Response\n(No response generated)\n## Error\nboom\n", "error", std::nullopt,
       Opt("boom")},
      {"root cause line", "## Response\nChecked.\nRoot Cause: disk full\nmore\n", "error",
       Opt("Checked.\nRoot Cause: disk full\nmore"), Opt("Root Cause: disk full")},
      {"failed line", "## Response\nstep 2 (FAILED)\r\n", "error", Opt("step 2 (FAILED)"), Opt("step 2 (FAILED)")},
      {"silent wins over an error section", "- **Status:** silent\n## Error\nnoise\n", "silent", std::nullopt,
       Opt("noise")},
      {"empty output", "- **Status:** silent (empty output)\n", "empty_output", std::nullopt, std::nullopt},
      {"no change", "Status: NO_CHANGE since last run\n", "no_change", std::nullopt, std::nullopt},
      {"blocked status in the response", "## Response\nStatus: blocked by approval\n", "error",
       Opt("Status: blocked by approval"), Opt("Status: blocked by approval")},
      {"first status line decides", "Status: done\nStatus: failed\n", "ok", std::nullopt, std::nullopt},
      {"status with failed", "Status: partly failed\n", "error", std::nullopt, std::nullopt},
      {"sections end at their own next marker", "## Response\nhello\n## Error\nbad\n## Response\nsecond", "error",
       Opt("hello"), Opt("bad\n## Response\nsecond")},
  };
  for (const Case& c : cases) {
    cron::CronRunSummary s = cron::summarize_cron_run_output(c.text);
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(s.output, c.output) << c.name;
    EXPECT_EQ(s.error, c.error) << c.name;
  }
}

TEST(CronRunHistory, TimesAndProviders) {
  auto naive = [](std::string_view text) { return cron::parse_naive_time(text).value(); };
  EXPECT_EQ(cron::format_naive_time(naive("2025-01-31 08:00:00")), "2025-01-31T08:00:00");
  EXPECT_EQ(cron::format_naive_time(naive("2025-01-31t08:00:00.5")), "2025-01-31T08:00:00.500");
  EXPECT_EQ(cron::format_naive_time(naive("2025-01-31T08:00:00.000250")), "2025-01-31T08:00:00.000250");
  EXPECT_EQ(cron::format_naive_time(naive("2025-01-31T08:00:00.123456789")), "2025-01-31T08:00:00.123456789");
  for (const char* bad : {"2025-01-31T08:00:00Z", "2025-02-30T08:00:00", "2025-01-31T08:00", "2025-01-31_08:00:00",
                          "2025-01-31T08:00:00."}) {
    EXPECT_FALSE(cron::parse_naive_time(bad).has_value()) << bad;
  }
  EXPECT_FALSE(cron::parse_naive_time("2025-01-31 08:00:00", true).has_value());
  EXPECT_TRUE(cron::parse_run_stamp("2025-01-31_08-00-00").has_value());
  for (const char* bad : {"latest", "2025-01-31_08-00-00x", "2025-01-31T08-00-00", "2025-13-01_08-00-00"}) {
    EXPECT_FALSE(cron::parse_run_stamp(bad).has_value()) << bad;
  }
  EXPECT_EQ(cron::cron_provider_from_base_url("https://openrouter.ai/api/v1"), "openrouter");
  EXPECT_EQ(cron::cron_provider_from_base_url("https://api.minimax.io"), "minimax");
  EXPECT_EQ(cron::cron_provider_from_base_url("https://generativelanguage.googleapis.com"), "google");
  EXPECT_EQ(cron::cron_provider_from_base_url("http://127.0.0.1:9/v1"), "http://127.0.0.1:9/v1");
}

TEST(CronRunHistory, SessionMatchWindowAndTies) {
  auto candidate = [](const char* updated, const char* id) {
    cron::CronSessionCandidate c;
    c.time = cron::parse_naive_time(updated);
    c.document = Json{{"session_id", id}};
    return c;
  };
  auto completed = cron::parse_run_stamp("2025-01-31_08-00-00").value();
  auto matched = [&](std::vector<cron::CronSessionCandidate> list) -> std::string {
    const cron::CronSessionCandidate* m = cron::match_cron_run_session(list, completed);
    return m ? m->document["session_id"].get<std::string>() : "none";
  };
  EXPECT_EQ(matched({candidate("2025-01-31T08:15:00", "edge")}), "edge");
  EXPECT_EQ(matched({candidate("2025-01-31T07:45:00", "edge")}), "edge");
  EXPECT_EQ(matched({candidate("2025-01-31T08:15:00.001", "late")}), "none");
  EXPECT_EQ(matched({candidate("2025-01-31T07:44:59.999", "early")}), "none");
  EXPECT_EQ(matched({candidate("2025-01-31T08:05:00", "first"), candidate("2025-01-31T07:55:00", "second")}), "first");
  EXPECT_EQ(matched({candidate("2025-01-31T08:05:00", "far"), candidate("2025-01-31T07:59:59.5", "near")}), "near");
  cron::CronSessionCandidate untimed;
  untimed.document = Json{{"session_id", "untimed"}};
  EXPECT_EQ(matched({untimed}), "none");
}

struct RunsHome {
  TempDir home;
  ombrel::store::StoreHandle store = ombrel::store::make_store_handle(ombrel::store::AppStore{});
  ombrel::core::ManualClock clock{ombrel::core::Clock::WallTime(std::chrono::seconds(1'800'000'000))};
  cron::CronService service{ombrel::test::make_store_service(store, home.str() + "/store.json"),
                            home.str(), ombrel::test::service_context_on(clock)};

  void output(const std::string& job, const std::string& name, const std::string& text) const {
    home.write(".tovrin/cron/output/" + job + "/" + name, text);
  }
  void session(const std::string& name, const Json& doc) const {
    home.write(".tovrin/sessions/" + name, doc.dump());
  }
  void job(const std::string& id, Opt agent, Opt delivery, bool no_agent = false) {
    rec::CronJob job;
    job.id = id;
    job.agent_id = std::move(agent);
    job.delivery_mode = std::move(delivery);
    job.no_agent = no_agent;
    auto put = [](ombrel::store::StoreHandle s, rec::CronJob j) -> boost::asio::awaitable<void> {
      auto locked = co_await s->write(ombrel::store::StoreWriteKey{});
      locked->cron_jobs.insert_or_assign(j.id, j);
    };
    ombrel::test::run_sync(put(store, std::move(job)));
  }
  Json runs(const std::string& job, std::optional<std::uint64_t> limit = std::nullopt) {
    auto text = ombrel::test::run_sync(cron::list_cron_job_runs(service, job, {limit}));
    EXPECT_TRUE(text) << text.error().message;
    return Json::parse(text.value_or("null"), nullptr, false);
  }
};

TEST(CronRunHistory, RunsJoinedWithSessions) {
  RunsHome h;
  h.job("abc", Opt("kivo"), Opt("telegram"));
  h.output("abc", "2025-01-31_08-00-00.md", "## Response\nDone.\n## Monitor Baseline (first run)\n");
  h.output("abc", "2025-01-31_09-00-00.md", "Status: no_change\n");
  h.output("abc", "latest.md", "## Response\nlatest\n");
  h.output("abc", "2025-01-31_07-00-00.md", std::string("## Response\nbad \xff bytes\n"));
  h.session("session_cron_abcdef_1.json", {{"last_updated", "2025-01-31 08:10:00"},
                                           {"session_start", "2025-01-31T07:58:30.250"},
                                           {"session_id", "s1"},
                                           {"model", "m1"},
                                           {"base_url", "https://openrouter.ai/api"}});
  h.session("session_cron_abc_2.json", {{"last_updated", "2025-01-31T09:00:00"}, {"session_id", "s2"}});
  h.home.write(".tovrin/sessions/session_cron_abc_broken.json", "{not json");
  Json runs = h.runs("abc");
  ASSERT_EQ(runs.size(), 4u) << runs.dump();
  // Newest first by name: latest.md sorts above the stamps.
  EXPECT_EQ(runs[0]["id"], "latest.md");
  EXPECT_TRUE(runs[0]["completed_at"].is_null());
  EXPECT_EQ(runs[0]["started_at"], "2027-01-15T08:00:00");
  EXPECT_TRUE(runs[0]["duration_ms"].is_null());
  EXPECT_TRUE(runs[0]["session_id"].is_null());

  const Json& no_change = runs[1];
  EXPECT_EQ(no_change["status"], "no_change");
  EXPECT_TRUE(no_change["session_id"].is_null()) << "a no_change run gets no session even one lying close";
  EXPECT_FALSE(no_change["agent_ran"]);
  EXPECT_EQ(no_change["delivery_status"], "suppressed");

  const Json& matched = runs[2];
  EXPECT_EQ(matched["completed_at"], "2025-01-31T08:00:00");
  EXPECT_EQ(matched["started_at"], "2025-01-31T07:58:30.250");
  EXPECT_EQ(matched["duration_ms"], 89750);
  EXPECT_EQ(matched["session_id"], "s1");
  EXPECT_EQ(matched["provider"], "openrouter");
  EXPECT_EQ(matched["model"], "m1");
  EXPECT_EQ(matched["session_key"], "agent:kivo:cron:abc:run:s1");
  EXPECT_TRUE(matched["agent_ran"]);
  EXPECT_EQ(matched["delivery_status"], "delivered");
  EXPECT_TRUE(matched["delivered"]);
  EXPECT_EQ(matched["monitor_changed_at"], "2025-01-31T07:58:30Z");

  EXPECT_EQ(runs[3]["output"], "bad \xEF\xBF\xBD bytes") << "read with replacement characters";
}

// The platform's files may carry any year: a duration spanning centuries
// (beyond what a nanosecond time point holds) is still exact.
TEST(CronRunHistory, DurationsAcrossTheWholeRangeOfYears) {
  using namespace std::chrono;
  const auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
  };
  struct Case {
    const char* stem;
    const char* last_updated;
    const char* start;
    milliseconds duration;
  };
  const Case cases[] = {
      {"9999-12-31_23-59-59", "9999-12-31T23:59:59", "0000-01-01T00:00:00.250",
       duration_cast<milliseconds>(at(9999, 12, 31, 23, 59, 59) - at(0, 1, 1, 0, 0, 0)) - milliseconds{250}},
      {"2611-06-15_12-00-00", "2611-06-15T12:00:00", "1442-06-15T12:00:00",
       duration_cast<milliseconds>(at(2611, 6, 15, 12, 0, 0) - at(1442, 6, 15, 12, 0, 0))},
      {"1442-06-15_12-00-00", "1442-06-15T12:00:00", "2611-06-15T12:00:00",
       duration_cast<milliseconds>(at(1442, 6, 15, 12, 0, 0) - at(2611, 6, 15, 12, 0, 0))},
  };
  for (const Case& c : cases) {
    RunsHome h;
    h.output("j", std::string(c.stem) + ".md", "## Response\nok\n");
    h.session("session_cron_j.json",
              {{"last_updated", c.last_updated}, {"session_start", c.start}, {"session_id", "s"}});
    Json run = h.runs("j").at(0);
    EXPECT_EQ(run["session_id"], "s") << c.stem;
    EXPECT_EQ(run["started_at"], c.start) << c.stem;
    EXPECT_EQ(run["duration_ms"], c.duration.count()) << c.stem;
  }
}

TEST(CronRunHistory, DeliveryAndJobFacts) {
  struct Case {
    Opt delivery;
    bool stored;
    std::string status;
  };
  const Case cases[] = {
      {Opt("local"), true, "not-delivered"},
      {Opt("none"), true, "not-delivered"},
      {std::nullopt, true, "not-delivered"},
      {Opt("origin"), true, "delivered"},
      {Opt("origin"), false, "not-delivered"},
  };
  for (const Case& c : cases) {
    RunsHome h;
    if (c.stored) h.job("j", Opt("kivo"), c.delivery, false);
    h.output("j", "2025-01-31_08-00-00.md", "## Response\nok\n");
    h.session("session_cron_j.json", {{"last_updated", "2025-01-31T08:00:00"}, {"session_id", "s"}});
    Json run = h.runs("j").at(0);
    EXPECT_EQ(run["delivery_status"], c.status) << c.delivery.value_or("-") << c.stored;
    EXPECT_EQ(run["session_key"].is_null(), !c.stored) << "no stored job, no agent id";
  }
  RunsHome h;
  h.job("j", Opt("kivo"), Opt("origin"), true);
  h.output("j", "2025-01-31_08-00-00.md", "## Monitor Baseline (first run)\n");
  h.session("session_cron_j.json", {{"last_updated", "2025-01-31T08:00:00"}, {"session_id", "s"}});
  Json run = h.runs("j").at(0);
  EXPECT_FALSE(run["agent_ran"]) << "a no-agent job";
  EXPECT_TRUE(run["monitor_changed_at"].is_null());
  EXPECT_EQ(run["duration_ms"], 0) << "no session_start: the run took no time";
  EXPECT_EQ(run["started_at"], run["completed_at"]);
}

TEST(CronRunHistory, LimitsNamesAndIds) {
  RunsHome h;
  for (int i = 0; i < 120; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "2025-01-01_00-%02d-%02d.md", i / 60, i % 60);
    h.output("j", name, "");
  }
  for (const char* other : {"notes.txt", "a.MD", ".md", "dir.md/x"}) h.output("j", other, "x");
  EXPECT_EQ(h.runs("j").size(), 24u);
  EXPECT_EQ(h.runs("j", 500).size(), 100u);
  EXPECT_EQ(h.runs("j", 0).size(), 0u);
  Json three = h.runs("j", 3);
  EXPECT_EQ(three[0]["id"], "dir.md");
  EXPECT_EQ(three[0]["status"], "error");
  EXPECT_EQ(three[0]["error"], "Run output could not be read");
  EXPECT_FALSE(three[0]["success"]);
  EXPECT_EQ(three[1]["id"], "2025-01-01_00-01-59.md");
  EXPECT_TRUE(h.runs("nothing-here").empty());

  h.home.write("secret/notes.md", "## Response\nprivate\n");
  for (const char* bad : {"../../secret", "..", "a/b", "a\\b"}) {
    auto refused = ombrel::test::run_sync(cron::list_cron_job_runs(h.service, bad, {}));
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(ombrel::cron::kCronErrors.status(refused.error().code), 400) << bad;
    EXPECT_EQ(refused.error().message, "Invalid cron job id");
  }
}

}  // namespace
