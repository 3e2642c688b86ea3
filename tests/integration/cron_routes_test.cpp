// The scheduled-job routes through the real server: the listing built from
// the platform's job files, the run history, and the notepad's routes,
// including a job whose profile is no agent identifier.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"

namespace {

using ombrel::test::HttpClient;
using ombrel::test::HttpResponse;
using ombrel::test::ServerLauncher;
using Json = nlohmann::json;

void write_home_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

Json cron_job(const std::string& id, Json extra = Json::object()) {
  Json job = {{"id", id}, {"name", id}, {"prompt", "p"}, {"schedule", "0 9 * * *"}};
  job.update(extra);
  return job;
}

TEST(CronRoutes, ListingRunsAndNotepad) {
  ServerLauncher server({{"AUTH_OPERATOR_USERNAME", "operator"}, {"AUTH_PASSWORD", "dummy-operator-password"}});
  const std::string tovrin = server.home() + "/.tovrin";
  write_home_file(tovrin + "/cron/jobs.json", Json{{"jobs", {cron_job("daily")}}}.dump());
  write_home_file(tovrin + "/profiles/ops/cron/jobs.json",
                  Json{{"jobs", {cron_job("ops-job"), cron_job("escape", {{"profile", "../../x"}})}}}.dump());
  write_home_file(tovrin + "/cron/output/daily/2025-01-31_08-00-00.md", "## Response\nDone.\n");
  ASSERT_TRUE(server.start()) << server.child().err();
  HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
  auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
  const ombrel::test::HeaderList read{{"cookie", op.cookie}};

  HttpResponse listed = http.get("/api/cron-jobs", read);
  ASSERT_EQ(listed.status, 200) << listed.body;
  Json jobs = Json::parse(listed.body);
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(jobs[0]["id"], "daily");
  EXPECT_EQ(jobs[0]["schedule"], "0 9 * * *");
  EXPECT_EQ(jobs[0]["notepad"]["max_key_chars"], 128);

  HttpResponse runs = http.get("/api/cron-jobs/daily/runs?limit=5", read);
  ASSERT_EQ(runs.status, 200) << runs.body;
  EXPECT_EQ(Json::parse(runs.body).at(0)["output"], "Done.");
  EXPECT_EQ(http.get("/api/cron-jobs/daily/runs?limit=abc", read).status, 400);
  HttpResponse escaped = http.get("/api/cron-jobs/..%2F..%2Fx/runs", read);
  EXPECT_EQ(escaped.status, 400) << escaped.body;

  EXPECT_EQ(http.get("/api/cron-jobs/unknown/notepad", read).status, 404);
  HttpResponse put = http.request("PUT", "/api/cron-jobs/ops-job/notepad", op.guarded_json,
                                  Json{{"key", "k"}, {"value", "v"}, {"extra", 1}}.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(Json::parse(put.body)["entries"][0]["value"], "v");
  EXPECT_TRUE(std::filesystem::exists(tovrin + "/profiles/ops/cron/notepad.db"));
  HttpResponse array_form =
      http.request("PUT", "/api/cron-jobs/daily/notepad", op.guarded_json, Json::array({"a", "b"}).dump());
  ASSERT_EQ(array_form.status, 200) << array_form.body;
  EXPECT_TRUE(std::filesystem::exists(tovrin + "/cron/notepad.db"));

  HttpResponse refused = http.request("PUT", "/api/cron-jobs/escape/notepad", op.guarded_json,
                                      Json{{"key", "k"}, {"value", "v"}}.dump());
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(Json::parse(refused.body)["error"], "Invalid agent profile identifier");
  HttpResponse escape_read = http.get("/api/cron-jobs/escape/notepad", read);
  EXPECT_EQ(escape_read.status, 200);
  EXPECT_TRUE(Json::parse(escape_read.body)["entries"].empty());

  HttpResponse deleted =
      http.request("DELETE", "/api/cron-jobs/ops-job/notepad", op.guarded_json, Json{{"key", "k"}}.dump());
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_TRUE(Json::parse(deleted.body)["entries"].empty());
}

}  // namespace
