// The job routes end to end: the real server on the platform stand-in.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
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

// A notepad writer killed mid-transaction leaves a hot journal beside the
// jobs' notepad: the listing and the notepad route still answer, and a
// create answers as its write went, so a client never repeats a create
// that took place (even when the notepad cannot be read at all).
TEST(CronServer, ANotepadLeftBrokenNeverFailsReadsOrRepeatsACreate) {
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
  auto create = [&](const std::string& name) {
    return http.request("POST", "/api/cron-jobs", op.guarded_json,
                        Json{{"name", name}, {"schedule", "0 9 * * *"}, {"command", "report"}}.dump());
  };
  auto created = create("first");
  ASSERT_EQ(created.status, 200) << created.body;
  const std::string id = Json::parse(created.body).at("id");
  auto put = http.request("PUT", "/api/cron-jobs/" + id + "/notepad", op.guarded_json,
                          Json{{"key", "kept"}, {"value", "v"}}.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  std::filesystem::path notepad;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(platform.home().home)) {
    if (entry.path().filename() == "notepad.db") notepad = entry.path();
  }
  ASSERT_FALSE(notepad.empty());
  auto jobs_in_file = [&] {
    Json file = Json::parse(std::ifstream(notepad.parent_path() / "jobs.json"), nullptr, false);
    return file.is_object() ? file.value("jobs", Json::array()).size() : 0u;
  };

  ft::lock_db(notepad, std::chrono::seconds(60), true).kill();
  ASSERT_TRUE(std::filesystem::exists(notepad.string() + "-journal"));
  auto listed = http.request("GET", "/api/cron-jobs", op.guarded);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(Json::parse(listed.body).at(0)["notepad"]["entries"].size(), 1u);
  auto read = http.request("GET", "/api/cron-jobs/" + id + "/notepad", op.guarded);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(Json::parse(read.body)["entries"][0]["value"], "v");
  auto second = create("second");
  EXPECT_EQ(second.status, 200) << second.body;
  EXPECT_EQ(jobs_in_file(), 2u);

  // A notepad no reader can open: the create that wrote its job says so.
  std::ofstream(notepad, std::ios::trunc) << std::string(4096, 'x');
  auto third = create("third");
  EXPECT_EQ(third.status, 200) << third.body;
  EXPECT_EQ(jobs_in_file(), 3u);
  if (third.status == 200) EXPECT_TRUE(Json::parse(third.body)["notepad"]["entries"].empty());
  ASSERT_TRUE(server.stop());
}

}  // namespace
