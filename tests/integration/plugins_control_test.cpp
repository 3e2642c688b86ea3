// The plugins page's routes through the real server binary on the stand-in's
// platform: the listing and a setting's save pass the whole middleware chain
// and the reply boundary, a foreign origin starts nothing, and a client that
// leaves ends the plugin command of its request.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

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

Json platform_spec() {
  Json schema = {{"endpoint", {{"type", "str"}, {"label", "Endpoint"}, {"default", "http://x"}}}};
  return {{"tovrin_home", true},
          {"root", {{"plugins", {{"weather", {{"manifest", {{"name", "weather"}, {"config_schema", schema}}}}}}}}}};
}

struct ServedPlugins {
  ServedPlugins() : server(environment(platform)) {}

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
    http = std::make_unique<HttpClient>("127.0.0.1", server.port(), std::chrono::seconds(90));
    op = ombrel::test::sign_in_operator(*http, server.port(), "operator", "dummy-operator-password");
    if (op.cookie.empty()) ADD_FAILURE() << op.login.status << " " << op.login.body;
    return !op.cookie.empty();
  }

  ft::FakeTovrin platform{platform_spec()};
  ombrel::test::ServerLauncher server;
  std::unique_ptr<HttpClient> http;
  ombrel::test::SignedInOperator op;
};

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(PluginsServing, ListingAndSave) {
  ServedPlugins served;
  ASSERT_TRUE(served.start());
  auto foreign = served.http->get("/api/plugins/control", {{"cookie", served.op.cookie},
                                                           {"origin", "http://elsewhere.example"}});
  EXPECT_EQ(foreign.status, 403) << foreign.body;
  for (const auto& call : ft::read_calls(served.platform.home(), "cli", "call")) {
    EXPECT_EQ(call["argv"].dump().find("\"plugins\""), std::string::npos) << call.dump();
  }

  auto listed = served.http->get("/api/plugins/control", served.op.guarded);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json reply = Json::parse(listed.body);
  EXPECT_EQ(reply["features"]["inventory"], true);
  EXPECT_EQ(reply["features"]["structured_search"], true);
  EXPECT_EQ(reply["diagnostics"], Json::array());
  ASSERT_EQ(reply["inventory"].size(), 1u) << listed.body;
  const Json& weather = reply["inventory"][0];
  EXPECT_EQ(weather["id"], "weather");
  EXPECT_EQ(weather["enabled"], true);
  EXPECT_EQ(weather["settings_schema"]["fields"][0]["key"], "endpoint");
  EXPECT_EQ(weather["settings_schema"]["fields"][0]["value"], "http://x");

  auto saved = served.http->post("/api/plugins/control/settings",
                                 Json{{"plugin_id", "weather"}, {"key", "endpoint"}, {"value", "http://y"}}.dump(),
                                 served.op.guarded_json);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(Json::parse(saved.body)["saved"], true);
  EXPECT_NE(file_text(served.platform.home().tovrin_home / "config.yaml").find("http://y"), std::string::npos);
  auto refused = served.http->post("/api/plugins/control/settings",
                                   Json{{"plugin_id", "weather"}, {"key", "undeclared"}, {"value", 1}}.dump(),
                                   served.op.guarded_json);
  EXPECT_EQ(refused.status, 400) << refused.body;
  EXPECT_EQ(Json::parse(refused.body)["error"], "'undeclared' is not declared in the plugin config_schema");
  ASSERT_TRUE(served.server.stop());
}

// The inventory command sleeps far beyond the test; the client leaves.
TEST(PluginsServing, AClientLeavingEndsThePluginCommand) {
  ServedPlugins served;
  ASSERT_TRUE(served.start());
  const Json rule = {{"id", "slow-listing"},
                     {"surface", "cli"},
                     {"match", {{"command", {{"prefix", Json::array({"plugins", "list"})}}}}},
                     {"do", {{"sleep", 100}}}};
  ft::set_rules(served.platform.home(), Json::array({rule}));
  auto client = std::make_unique<HttpClient>("127.0.0.1", served.server.port(), std::chrono::seconds(120));
  client->send_raw(client->format_request("GET", "/api/plugins/control", served.op.guarded, ""));
  auto call = ft::wait_for_call(
      served.platform.home(),
      [](const Json& r) { return r.value("kind", "") == "call" && r.value("rule", Json()) == "slow-listing"; },
      std::chrono::seconds(60));
  ASSERT_TRUE(call) << served.server.child().err();
  const pid_t group = (*call)["pgid"].get<pid_t>();
  ASSERT_TRUE(ombrel::core::process::group_runs(group));
  client.reset();
  EXPECT_TRUE(ombrel::test::wait_until([group] { return !ombrel::core::process::group_runs(group); },
                                       std::chrono::seconds(15)))
      << "the plugin command outlived its client\n"
      << served.server.child().err();
  ASSERT_TRUE(served.server.stop());
}

}  // namespace
