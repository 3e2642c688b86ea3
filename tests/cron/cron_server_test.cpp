// The job routes end to end: the real server on the platform stand-in.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>

#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

TEST(CronServer, CreateRunAndDeleteAJob) {
  ft::FakeTovrin platform;
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["OMBREL_DATA_DIR"] = platform.home().home.string() + "/data";
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();
  ombrel::test::HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
  const auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

  auto created = http.request("POST", "/api/cron-jobs", op.guarded_json,
                              R"({"name": "daily", "schedule": "0 9 * * *", "command": "report"})");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = Json::parse(created.body).at("id");

  auto listed = http.request("GET", "/api/cron-jobs", op.guarded);
  ASSERT_EQ(listed.status, 200) << listed.body;
  Json jobs = Json::parse(listed.body);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0]["id"], id);
  EXPECT_EQ(jobs[0]["next_run"], "2030-01-01T09:00:00Z") << "the platform's next run, read back";

  auto ran = http.request("POST", "/api/cron-jobs/" + id + "/run", op.guarded);
  EXPECT_EQ(ran.status, 202) << ran.body;
  EXPECT_TRUE(ran.body.empty());
  std::vector<Json> words;
  for (const Json& call : ft::read_calls(platform.home(), "interp", "call")) {
    const Json& argv = call.at("argv");
    if (argv.size() > 3 && argv[2] == "tovrin_cli.main") words.push_back(Json(argv.begin() + 3, argv.end()));
  }
  EXPECT_EQ(words, (std::vector<Json>{Json{"cron", "run", id}, Json{"cron", "tick"}}));

  auto deleted = http.request("DELETE", "/api/cron-jobs/" + id, op.guarded);
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  auto after = http.request("GET", "/api/cron-jobs", op.guarded);
  EXPECT_EQ(Json::parse(after.body), Json::array());
  ASSERT_TRUE(server.stop());
}

}  // namespace
