// The task activity road on the real server: the platform's reporter (the
// stand-in's poster) sends a run's report with the token, the server saves it
// before answering, and an operator reads it back as activity and progress.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "support/child_process.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"
#include "support/test_paths.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using ombrel::test::HttpClient;
using ombrel::test::ServerLauncher;
using Json = nlohmann::json;

struct ActivityPosted {
  int exit = -1;
  Json reply;
  std::string err;
};

ActivityPosted activity_post(std::map<std::string, std::string> env, std::uint16_t port, const std::string& task,
                             const Json& body, bool bearer) {
  env["PYTHONPATH"] = ombrel::test::source_dir() + "/tests/fakes/tovrin";
  std::vector<std::string> args{"-m", "tovrin_fake.task_activity", "--url", "http://127.0.0.1:" + std::to_string(port),
                                "--task", task, "--body", body.dump()};
  if (bearer) args.emplace_back("--bearer");
  ombrel::test::ChildProcess child("/usr/bin/python3", args, env);
  auto status = child.wait(std::chrono::seconds(60));
  ActivityPosted out;
  out.err = child.err();
  if (status && status->signal == 0) out.exit = status->code;
  out.reply = Json::parse(child.out(), nullptr, false);
  return out;
}

TEST(TaskActivityServing, ReportsAreSavedAndReadBack) {
  ft::FakeTovrin platform(Json::object());
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  env["OMBREL_TASK_ACTIVITY_TOKEN"] = " bridge-token ";
  ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();

  std::map<std::string, std::string> reporter(platform.env().begin(), platform.env().end());
  reporter["OMBREL_TASK_ACTIVITY_TOKEN"] = "bridge-token";
  const Json report{{"run_id", "run-1"},
                    {"provider", "acme"},
                    {"events", Json::array({Json{{"type", "tool_call"}, {"tool_name", "grep"}},
                                            Json{{"status", "running"}, {"progress", {{"completed", 1}, {"total", 3}}}}})}};
  auto posted = activity_post(reporter, server.port(), "task-7", report, false);
  ASSERT_EQ(posted.exit, 0) << posted.reply.dump() << posted.err;
  EXPECT_EQ(posted.reply["body"]["accepted"], 2);
  EXPECT_EQ(posted.reply["body"]["events"][0]["type"], "tool");
  // The service's own names pass the reply boundary as written.
  EXPECT_EQ(posted.reply["body"]["source"], "ombrel-task-activity-bridge");
  auto bearer = activity_post(reporter, server.port(), "task-7", Json{{"run_id", "run-1"}, {"phase", "review"}, {"completed", 2}, {"total", 3}}, true);
  ASSERT_EQ(bearer.exit, 0) << bearer.reply.dump() << bearer.err;
  EXPECT_EQ(bearer.reply["body"]["next_after_event_id"], 3);

  // Saved before the answer.
  std::ifstream file(server.data_dir() + "/store.json");
  std::stringstream text;
  text << file.rdbuf();
  const Json stored = Json::parse(text.str());
  ASSERT_EQ(stored["task_activity_events"]["task-7::run-1"].size(), 3u) << text.str();
  EXPECT_EQ(stored["task_activity_runs"]["task-7::run-1"]["phase"], "review");

  std::map<std::string, std::string> wrong = reporter;
  wrong["OMBREL_TASK_ACTIVITY_TOKEN"] = "other";
  EXPECT_EQ(activity_post(wrong, server.port(), "task-7", report, false).reply["status"], 401);
  wrong.erase("OMBREL_TASK_ACTIVITY_TOKEN");
  EXPECT_EQ(activity_post(wrong, server.port(), "task-7", report, false).reply["status"], 401);
  auto calls = ft::read_calls(platform.home(), "task_activity", "event");
  EXPECT_EQ(calls.size(), 4u);

  HttpClient browser("127.0.0.1", server.port(), std::chrono::seconds(30));
  const auto op = ombrel::test::sign_in_operator(browser, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
  auto listed = browser.get("/api/tasks/task-7/activity?limit=2", op.guarded);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json page = Json::parse(listed.body);
  EXPECT_EQ(page["events"].size(), 2u);
  EXPECT_EQ(page["has_more"], true);
  EXPECT_EQ(page["runs"][0]["provider"], "acme");
  auto progress = browser.get("/api/tasks/progress?ids=task-7,none", op.guarded);
  ASSERT_EQ(progress.status, 200) << progress.body;
  const Json summaries = Json::parse(progress.body)["summaries"];
  EXPECT_EQ(summaries[0]["phase"], "review");
  EXPECT_EQ(summaries[0]["completed"], 2);
  EXPECT_EQ(summaries[1]["status"], "unknown");
  EXPECT_EQ(Json::parse(progress.body)["source"], "ombrel-task-progress");
  server.stop();
}

}  // namespace
