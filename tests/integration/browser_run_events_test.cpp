// A real browser follows chat runs: headless Chromium (installed by
// scripts/install-deps) signs in to the server binary running on the
// agent-platform stand-in, sends a message and follows the finished run with
// EventSource, then follows a run the agent holds open while it works. What
// the browser received is compared, event for event, with the run's raw
// stream read afterwards.

#include "support/child_process.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/server_launcher.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;
using TypedId = std::pair<std::string, std::string>;

// The event names and ids of a raw event stream, in order.
std::vector<TypedId> raw_stream_events(const std::string& body) {
  std::vector<TypedId> events;
  for (auto& event : ombrel::test::parse_sse_events(body)) events.emplace_back(std::move(event.name), std::move(event.id));
  return events;
}

std::string describe(const std::vector<TypedId>& events) {
  std::string text;
  for (const auto& [type, id] : events) text += type + ":" + id + " ";
  return text;
}

std::vector<TypedId> browser_events(const Json& seen) {
  std::vector<TypedId> events;
  for (const auto& event : seen) events.emplace_back(event["type"], event["id"]);
  return events;
}

// Ids that rise strictly from the snapshot to "done".
void expect_snapshot_to_done(const Json& seen, const std::string& label) {
  ASSERT_GE(seen.size(), 3u) << label << ": " << seen.dump();
  EXPECT_EQ(seen.front()["type"], "snapshot") << label;
  EXPECT_EQ(seen.front()["id"], "0") << label;
  EXPECT_EQ(seen.back()["type"], "done") << label;
  std::uint64_t previous = 0;
  for (std::size_t i = 1; i < seen.size(); ++i) {
    const std::uint64_t id = std::stoull(seen[i]["id"].get<std::string>());
    EXPECT_GT(id, previous) << label << " event " << i << ": " << seen[i].dump();
    previous = id;
  }
}

}  // namespace

TEST(BrowserRunEvents, FollowsAFinishedRunAndALiveOneWithEventSource) {
  const std::string chromium = ombrel::test::find_program("chromium");
  const std::string node = ombrel::test::find_program("node");
  if (chromium.empty() || node.empty()) GTEST_SKIP() << "chromium or node is missing; run scripts/install-deps";

  ft::FakeTovrin platform(Json::object());
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  env["OMBREL_CHAT_TRANSPORT"] = "cli";
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();

  // The child writes half an agent-log line, waits five seconds, then
  // finishes: long enough for the page to find the run and subscribe.
  const std::string held = "take your time [[fake:agent_log=split_line]][[fake:pause=5]]";
  ombrel::test::TempDir home;
  const std::string base = "http://localhost:" + std::to_string(server.port());
  ombrel::test::ChildProcess driver(
      node,
      {ombrel::test::source_dir() + "/tests/integration/browser_run_events.js", base, "dummy-operator-password", held,
       chromium},
      {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}, {"HOME", home.str()}});
  auto status = driver.wait(std::chrono::seconds(120));
  ASSERT_TRUE(status && status->code == 0) << driver.err() << "\n" << server.child().err();
  const Json seen = Json::parse(driver.out());
  EXPECT_EQ(seen["landed"], "/");
  ASSERT_EQ(seen["first_send"]["status"], 200) << seen["first_send"].dump();
  ASSERT_EQ(seen["held_send"]["status"], 200) << seen["held_send"].dump();
  EXPECT_EQ(seen["listed_after_first"], 1);

  const Json& finished = seen["finished"];
  expect_snapshot_to_done(finished, "finished run");
  EXPECT_EQ(finished.front()["data"]["run_id"], seen["finished_run"]);
  EXPECT_EQ(finished.front()["data"]["status"], "completed") << finished.front().dump();

  // The live run was still working when the page subscribed, so everything
  // after the events already stored arrived while it ran, up to "done".
  const Json& live = seen["live"];
  expect_snapshot_to_done(live, "live run");
  EXPECT_EQ(live.front()["data"]["run_id"], seen["live_run"]);
  const std::string live_status = live.front()["data"]["status"];
  EXPECT_TRUE(live_status != "completed" && live_status != "failed_visible" && live_status != "cancelled_by_user")
      << live.front().dump();
  bool completed_event = false;
  for (const auto& event : live) completed_event = completed_event || event["type"] == "complete";
  EXPECT_TRUE(completed_event) << live.dump();
  EXPECT_NE(seen["held_send"]["body"].get<std::string>().find("event: done"), std::string::npos);

  Json final_runs = seen["runs_at_end"];
  ASSERT_EQ(final_runs.size(), 2u) << final_runs.dump();
  for (const auto& run : final_runs) EXPECT_EQ(run["status"], "completed") << run.dump();
  EXPECT_EQ(final_runs[0]["run_id"], seen["live_run"]);

  // Each run's stream read raw afterwards holds exactly what the browser got:
  // no event missed, repeated or reordered, including those that arrived live.
  ombrel::test::HttpClient client("127.0.0.1", server.port(), std::chrono::seconds(30));
  const std::string origin = "http://localhost:" + std::to_string(server.port());
  auto login = client.post("/auth/login/password", "username=operator&password=dummy-operator-password",
                           {{"content-type", "application/x-www-form-urlencoded"}, {"origin", origin}});
  const std::string cookie = login.cookie("ombrel_session");
  ASSERT_FALSE(cookie.empty()) << login.status << " " << login.body;
  for (const auto& [run_id, got] : {std::pair{seen["finished_run"], finished}, std::pair{seen["live_run"], live}}) {
    auto raw = client.get("/api/chat-runs/" + run_id.get<std::string>() + "/events", {{"cookie", cookie}});
    ASSERT_EQ(raw.status, 200) << raw.body;
    EXPECT_EQ(describe(browser_events(got)), describe(raw_stream_events(raw.body)));
  }
  server.stop();
}
