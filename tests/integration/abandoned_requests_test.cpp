// Requests that run a child for their answer, through the real server
// binary on the stand-in's platform: a client that leaves, or a stop signal,
// ends the child's whole process group instead of leaving it to its own
// time limit (130 s for the kanban bridge, 30 s for the webhook listing).

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/process/groups.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"
#include "support/wait.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using ombrel::test::HttpClient;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// A route that runs a child, and the stand-in's rule that makes that child
// sleep far beyond the test.
struct ChildRoute {
  const char* name;
  const char* target;
  Json rule;
};

ChildRoute kanban_boards() {
  return {"kanban bridge", "/api/kanban/boards",
          Json{{"id", "slow-bridge"},
               {"surface", "interp"},
               {"match", {{"script", {{"contains", "kanban_db"}}}}},
               {"do", {{"sleep", 100}}}}};
}

ChildRoute webhook_listing() {
  return {"webhook listing", "/api/webhooks",
          Json{{"id", "slow-webhooks"},
               {"surface", "cli"},
               {"match", {{"command", {{"prefix", Json::array({"webhook", "list"})}}}}},
               {"do", {{"sleep", 100}}}}};
}

// The server binary on a fresh stand-in platform, the operator signed in.
struct ServedPlatform {
  ServedPlatform() : server(environment(platform)) {}

  static std::map<std::string, std::string> environment(const ft::FakeTovrin& platform) {
    std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
    env["AUTH_OPERATOR_USERNAME"] = "operator";
    env["AUTH_PASSWORD"] = "dummy-operator-password";
    return env;
  }

  bool start() {
    if (!server.start()) {
      ADD_FAILURE() << server.child().err();
      return false;
    }
    HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
    op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
    if (op.cookie.empty()) ADD_FAILURE() << op.login.status << " " << op.login.body;
    return !op.cookie.empty();
  }

  // Sends the route's request on a connection of its own and returns it once
  // the stand-in has logged the child, with the child's process group.
  std::pair<std::unique_ptr<HttpClient>, pid_t> start_child(const ChildRoute& route) {
    ft::set_rules(platform.home(), Json::array({route.rule}));
    auto client = std::make_unique<HttpClient>("127.0.0.1", server.port(), std::chrono::seconds(120));
    client->send_raw(client->format_request("GET", route.target, {{"cookie", op.cookie}}, ""));
    auto call = ft::wait_for_call(
        platform.home(),
        [&](const Json& r) { return r.value("kind", "") == "call" && r.value("rule", Json()) == route.rule["id"]; },
        std::chrono::seconds(60));
    if (!call) {
      ADD_FAILURE() << route.name << ": the child never started\n" << server.child().err();
      return {std::move(client), 0};
    }
    return {std::move(client), (*call)["pgid"].get<pid_t>()};
  }

  ft::FakeTovrin platform;
  ombrel::test::ServerLauncher server;
  ombrel::test::SignedInOperator op;
};

// Well inside what either child would otherwise run, whatever the machine's load.
constexpr auto kGroupGoneDeadline = std::chrono::seconds(15);

bool group_gone(pid_t group) {
  return ombrel::test::wait_until([group] { return !ombrel::core::process::group_runs(group); }, kGroupGoneDeadline);
}

TEST(AbandonedRequests, AClientLeavingEndsTheChildGroupOfItsRequest) {
  ServedPlatform served;
  ASSERT_TRUE(served.start());
  for (const ChildRoute& route : {kanban_boards(), webhook_listing()}) {
    SCOPED_TRACE(route.name);
    auto [client, group] = served.start_child(route);
    ASSERT_GT(group, 0);
    ASSERT_TRUE(ombrel::core::process::group_runs(group));
    client.reset();  // the client gives up and closes its connection
    EXPECT_TRUE(group_gone(group)) << "the child's group outlived its client\n" << served.server.child().err();
  }
  // The service carries on.
  HttpClient http("127.0.0.1", served.server.port(), std::chrono::seconds(60));
  EXPECT_EQ(http.get("/health").status, 200);
  ASSERT_TRUE(served.server.stop());
}

// The skills hub's script, which the platform could keep busy for its whole
// bound, ends with its group when the client leaves.
TEST(AbandonedRequests, AClientLeavingEndsTheSkillsHubScript) {
  ServedPlatform served;
  ASSERT_TRUE(served.start());
  const Json rule = {{"id", "slow-hub"},
                     {"surface", "module"},
                     {"match", {{"module", "tools.skills_hub"}, {"function", "create_source_router"}}},
                     {"do", {{"sleep", 100}}}};
  ft::set_rules(served.platform.home(), Json::array({rule}));
  auto client = std::make_unique<HttpClient>("127.0.0.1", served.server.port(), std::chrono::seconds(120));
  client->send_raw(client->format_request("POST", "/api/skills/hub/browse-structured", served.op.guarded_json, "{}"));
  auto call = ft::wait_for_call(
      served.platform.home(),
      [](const Json& r) { return r.value("kind", "") == "call" && r.value("rule", Json()) == "slow-hub"; },
      std::chrono::seconds(60));
  ASSERT_TRUE(call) << "the hub script never started\n" << served.server.child().err();
  const pid_t group = ft::read_calls(served.platform.home(), "interp", "call").back()["pgid"].get<pid_t>();
  ASSERT_TRUE(ombrel::core::process::group_runs(group));
  client.reset();
  EXPECT_TRUE(group_gone(group)) << "the hub script's group outlived its client\n" << served.server.child().err();
  ASSERT_TRUE(served.server.stop());
}

// SIGTERM while a request's child works: the stop ends the child's group and
// the service exits with status 0, far sooner than the child would end.
TEST(AbandonedRequests, AStopSignalEndsTheChildGroupOfARequestInFlight) {
  ServedPlatform served;
  ASSERT_TRUE(served.start());
  auto [client, group] = served.start_child(kanban_boards());
  ASSERT_GT(group, 0);
  const auto signalled = std::chrono::steady_clock::now();
  served.server.child().send_signal(SIGTERM);
  const auto ended = served.server.child().wait(std::chrono::seconds(40));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
  ASSERT_TRUE(ended) << "the server had not ended " << took.count() << " ms after SIGTERM\n"
                     << served.server.child().err();
  EXPECT_EQ(ended->signal, 0);
  EXPECT_EQ(ended->code, 0) << served.server.child().err();
  EXPECT_TRUE(group_gone(group)) << "the child's group outlived the server";
  // The request was answered, not cut.
  auto reply = client->read_response();
  EXPECT_EQ(reply.status, 503) << reply.body;
}

}  // namespace
