// The server binary's host pressure and deploy routes. The pressure route
// asks the local dashboard at its fixed loopback port, so the dashboard (the
// stand-in's local role) and the server run in a private network namespace
// of their own. The deploy routes are off in every service that starts; a
// switch that would turn them on refuses the start.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "fleet/pressure.hpp"
#include "support/child_process.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/private_network.hpp"
#include "support/server_launcher.hpp"
#include "support/test_paths.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using ombrel::test::HttpClient;
using ombrel::test::ServerLauncher;
using Json = nlohmann::json;

const std::map<std::string, std::string> kOperator = {{"AUTH_OPERATOR_USERNAME", "operator"},
                                                      {"AUTH_PASSWORD", "dummy-operator-password"}};

// The command names of the server's children, from every thread's list.
std::string children_of(pid_t pid) {
  std::string out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "children");
    for (std::string child; in >> child;) {
      std::ifstream comm("/proc/" + child + "/comm");
      std::string name;
      std::getline(comm, name);
      out += name + " ";
    }
  }
  return out;
}

TEST(DeployServing, RoutesAnswerSwitchedOff) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("0"),
        std::optional<std::string>("No"), std::optional<std::string>(" off ")}) {
    const std::string label = value ? '"' + *value + '"' : "unset";
    auto env = kOperator;
    if (value) env["OMBREL_DEPLOY_ENDPOINT_ENABLED"] = *value;
    ServerLauncher server(env);
    ASSERT_TRUE(server.start()) << label << server.child().err();
    HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
    auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
    ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
    auto status = http.get("/api/deploy/ombrel/status", {{"cookie", op.cookie}});
    EXPECT_EQ(status.status, 404) << label;
    EXPECT_EQ(status.body, R"({"error":"Deploy status is unavailable"})") << label;
    auto deploy = http.post("/api/deploy/ombrel", "", op.guarded);
    EXPECT_EQ(deploy.status, 403) << label;
    EXPECT_EQ(deploy.body, R"({"error":"Ombrel deploy endpoint is disabled by OMBREL_DEPLOY_ENDPOINT_ENABLED"})")
        << label;
    EXPECT_EQ(children_of(server.child().pid()).find("sudo"), std::string::npos) << label;
  }
}

TEST(DeployServing, SwitchOnRefusesTheStart) {
  for (const char* value : {"1", "enabled", "1 "}) {
    ServerLauncher server({{"OMBREL_DEPLOY_ENDPOINT_ENABLED", value}});
    ombrel::test::ChildProcess child(ombrel::test::server_binary(), {}, server.env());
    auto status = child.wait(std::chrono::seconds(30));
    ASSERT_TRUE(status.has_value()) << value;
    EXPECT_EQ(status->code, 78) << value;
    EXPECT_NE(child.err().find("[FATAL] the private deploy endpoint cannot run in the public companion service"),
              std::string::npos)
        << value << ": " << child.err();
    EXPECT_EQ(child.out(), "") << value;
  }
}

TEST(PressureServing, LocalDashboardAtItsFixedPort) {
  if (!ombrel::fleet::kSystemPressureSupported) GTEST_SKIP() << "built without the host pressure fetch";
  std::string why;
  const bool ran = ombrel::test::run_in_private_network(
      [&] {
        ft::FakeTovrin fake;
        auto dashboard = std::make_unique<ft::PlatformServer>(
            fake.home(), "local",
            ft::Env{{"TOVRIN_FAKE_PORT", "9119"}, {"TOVRIN_FAKE_PRESSURE", "disk_critical"}});
        ASSERT_EQ(dashboard->port(), 9119);
        ServerLauncher server(kOperator);
        ASSERT_TRUE(server.start()) << server.child().err();
        HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
        auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
        ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

        auto reply = http.get("/api/system/pressure", {{"cookie", op.cookie}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        EXPECT_EQ(reply.header("content-type"), "application/json");
        Json s = Json::parse(reply.body);
        EXPECT_EQ(s["supported"], true);
        EXPECT_EQ(s["source_version"], 1);
        EXPECT_EQ(s["overall_pressure"], "critical");
        EXPECT_EQ(s["memory"]["pressure"], "ok");
        EXPECT_EQ(s["disk"]["pressure"], "critical");
        EXPECT_EQ(s["disk"]["sampled_at"], s["fetched_at"]);
        EXPECT_TRUE(s["fetched_at"].get<std::string>().ends_with("Z"));

        // The dashboard gone: still 200, with the fetch-failed snapshot.
        dashboard.reset();
        reply = http.get("/api/system/pressure", {{"cookie", op.cookie}});
        ASSERT_EQ(reply.status, 200) << reply.body;
        s = Json::parse(reply.body);
        EXPECT_EQ(s["supported"], true);
        EXPECT_TRUE(s["source_version"].is_null());
        EXPECT_EQ(s["overall_pressure"], "unknown");
      },
      &why);
  if (!ran) GTEST_SKIP() << "no private network namespace: " << why;
}

}  // namespace
