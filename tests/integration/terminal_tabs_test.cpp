// The server binary's terminals across a stop: SIGTERM (or SIGHUP, when the
// terminal or session the service runs in closes) saves the user tabs, stops
// every terminal (user and mirror), exits with status 0, and the next start
// lists the saved tabs as restored with the file's selection.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"
#include "support/signal_disposition.hpp"
#include "support/wait.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

// Gone, or a zombie left for whoever inherited it.
bool terminal_process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close == std::string::npos || line.substr(close + 2, 1) == "Z";
}

class TerminalTabsAcrossAStop : public ::testing::TestWithParam<int> {};

TEST_P(TerminalTabsAcrossAStop, UserTabsComeBackRestoredAndNoTerminalOutlivesTheServer) {
  // The server takes over the hang-up only when it was not started to ignore it.
  ombrel::test::ScopedSignalDisposition hang_up(SIGHUP, SIG_DFL);
  ft::FakeTovrin platform;
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["OMBREL_TOVRIN_EXECUTABLE"] = platform.home().tovrin.string();
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();

  ombrel::test::HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(30));
  auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
  std::vector<std::string> users;
  for (const auto* body : {R"({"agentId":"kivo","tovrinSessionId":"one"})", R"({"agentId":"kivo","tovrinSessionId":"two"})",
                           R"({"agentId":"kivo","tovrinSessionId":"stubborn","kind":"mirror"})"}) {
    auto opened = http.request("POST", "/api/tui/tabs", op.guarded_json, body);
    ASSERT_EQ(opened.status, 200) << opened.body;
    Json tab = Json::parse(opened.body);
    if (tab["kind"] == "user") users.push_back(tab["id"]);
  }
  std::sort(users.begin(), users.end());
  ASSERT_EQ(http.request("POST", "/api/tui/tabs/" + users[1] + "/select", op.guarded_json, "{}").status, 204);
  ASSERT_TRUE(ombrel::test::wait_until([&] { return ft::read_calls(platform.home(), "tui", "call").size() == 3; }));
  // The mirror's helper and grandchild ignore SIGTERM: the stop must still end them.
  for (const auto* role : {"helper", "grandchild"}) {
    ASSERT_TRUE(ft::wait_for_call(platform.home(), [&](const Json& c) {
      return c.value("kind", "") == "event" && c["details"].value("role", "") == role;
    }));
  }

  server.child().send_signal(GetParam());
  auto stopped = server.child().wait(std::chrono::seconds(30));
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->signal, 0) << server.child().err();
  EXPECT_EQ(stopped->code, 0) << server.child().err();
  EXPECT_NE(server.child().err().find("closed terminal tabs on shutdown terminal_tabs=3"), std::string::npos)
      << server.child().err();
  std::vector<pid_t> pids;
  for (const auto& c : ft::read_calls(platform.home(), "tui")) {
    if (c.value("kind", "") != "exiting") pids.push_back(c["pid"].get<pid_t>());
  }
  EXPECT_EQ(pids.size(), 5u);
  for (pid_t pid : pids) {
    EXPECT_TRUE(ombrel::test::wait_until([&] { return terminal_process_gone(pid); })) << pid;
  }

  ASSERT_TRUE(server.start()) << server.child().err();
  ombrel::test::HttpClient again("127.0.0.1", server.port(), std::chrono::seconds(30));
  auto op2 = ombrel::test::sign_in_operator(again, server.port(), "operator", "dummy-operator-password");
  auto listed = again.request("GET", "/api/tui/tabs", op2.guarded);
  ASSERT_EQ(listed.status, 200) << listed.body;
  Json list = Json::parse(listed.body);
  ASSERT_EQ(list["tabs"].size(), 2u) << list.dump();
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(list["tabs"][i]["status"], "restored");
    EXPECT_EQ(list["tabs"][i]["restored"], true);
  }
  std::vector<std::string> restored{list["tabs"][0]["id"], list["tabs"][1]["id"]};
  std::sort(restored.begin(), restored.end());
  EXPECT_EQ(restored, users);
  EXPECT_EQ(list["selectedTabId"], users[1]);
  EXPECT_EQ(list["interactiveInputEnabled"], false);
  server.stop();
}

INSTANTIATE_TEST_SUITE_P(StopSignals, TerminalTabsAcrossAStop, ::testing::Values(SIGTERM, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGHUP ? "SIGHUP" : "SIGTERM");
                         });

}  // namespace

// A crash (kill -9) leaves terminal programs running whose terminal went
// with the server; one that ignores SIGHUP does not end by itself. The next
// start ends them as it does every other child the crash left behind.
TEST(TerminalsAfterACrash, TheNextStartEndsProgramsThatIgnoreTheHangUp) {
  ft::FakeTovrin platform;
  ft::set_rules(platform.home(),
                Json::array({{{"id", "hupproof"}, {"surface", "tui"}, {"do", {{"scenario", "hupproof"}}}}}));
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["OMBREL_TOVRIN_EXECUTABLE"] = platform.home().tovrin.string();
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();
  {
    ombrel::test::HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(30));
    auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
    ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
    for (const auto* body : {R"({"agentId":"kivo","tovrinSessionId":"one"})", R"({"agentId":"kivo","tovrinSessionId":"two"})",
                             R"({"agentId":"kivo","tovrinSessionId":"three","kind":"mirror"})"}) {
      auto opened = http.request("POST", "/api/tui/tabs", op.guarded_json, body);
      ASSERT_EQ(opened.status, 200) << opened.body;
    }
  }
  ASSERT_TRUE(ombrel::test::wait_until([&] { return ft::read_calls(platform.home(), "tui", "call").size() == 3; }));
  std::vector<pid_t> pids;
  for (const auto& c : ft::read_calls(platform.home(), "tui", "call")) pids.push_back(c["pid"].get<pid_t>());
  // Each start is on disk before the crash: one the crash beats is not the
  // next start's to find.
  const std::filesystem::path records = std::filesystem::path(server.data_dir()) / "children";
  auto recorded = [&] {
    std::error_code ec;
    std::size_t n = 0;
    for (std::filesystem::directory_iterator it(records, ec), end; !ec && it != end; it.increment(ec)) {
      n += it->path().extension() == ".json";
    }
    return n;
  };
  ASSERT_TRUE(ombrel::test::wait_until([&] { return recorded() >= 3; })) << recorded();

  server.child().send_signal(SIGKILL);
  ASSERT_TRUE(server.child().wait(std::chrono::seconds(20)));
  // The terminals lost their master end with the server, and live on.
  for (pid_t pid : pids) EXPECT_FALSE(terminal_process_gone(pid)) << pid;

  ASSERT_TRUE(server.start()) << server.child().err();
  for (pid_t pid : pids) {
    EXPECT_TRUE(ombrel::test::wait_until([&] { return terminal_process_gone(pid); })) << pid;
  }
  server.stop();
}
