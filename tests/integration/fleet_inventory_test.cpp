// The fleet inventory through the real server: the stand-in as this
// device's `tovrin` and as a remote gateway, the desktop registry naming
// that gateway, a closed port and an SSH host, and an MCP OAuth flow started
// on this device that a read finding it unreachable withdraws.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

Json gh_manifest() {
  return {{"fields",
           {{"manifest_version", 1},
            {"name", "gh"},
            {"description", "Server gh"},
            {"transport", {{"type", "http"}, {"url", "https://mcp.example.test/gh"}}}}}};
}

std::vector<std::string> ids_of(const Json& body) {
  std::vector<std::string> ids;
  for (const auto& g : body["gateways"]) ids.push_back(g["gateway_id"]);
  return ids;
}

const Json& row(const Json& body, const std::string& id) {
  for (const auto& g : body["gateways"]) {
    if (g["gateway_id"] == id) return g;
  }
  throw std::runtime_error("no gateway " + id);
}

TEST(FleetInventoryServing, InventoryOverTheRegistryAndTheWithdrawalOfALostGatewaysFlow) {
  const std::string config = "model: m\nmcp_servers:\n  gh: {url: 'https://mcp.example.test/gh'}\n";
  ft::FakeTovrin platform(
      Json{{"optional_mcps", {{"entries", {{"gh", gh_manifest()}}}}},
           {"root", {{"config_text", config}, {"state_db", false}, {"gateway", {{"running", true}, {"pid", 77}}}}},
           {"profiles",
            {{"work",
              {{"config_text", config},
               {"state_db", false},
               {"profile", {{"display_name", " Work desk "}, {"description", "d"}, {"description_auto", true}}}}}}}});
  ft::PlatformServer local(platform.home(), "local");
  ft::PlatformServer remote(platform.home(), "remote");
  std::ofstream(platform.home().registry)
      << Json{{"primary", "edge"},
              {"connections",
               {{{"id", "edge"}, {"kind", "remote"}, {"label", "Edge"}, {"url", remote.url() + "/"}},
                {{"id", "shut"}, {"kind", "cloud"}, {"url", "http://127.0.0.1:1"}},
                {{"id", "box"}, {"kind", "ssh"}, {"label", "Box"}}}}}
             .dump();

  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["OMBREL_DATA_DIR"] = platform.home().home.string() + "/data";
  env["OMBREL_TOVRIN_DASHBOARD_URL"] = local.url();
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();
  ombrel::test::HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
  EXPECT_EQ(http.get("/api/fleet/inventory").status, 401);
  const auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

  auto first = http.get("/api/fleet/inventory", op.guarded);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_EQ(first.header("cache-control"), std::nullopt);
  EXPECT_EQ(first.body.find(remote.url()), std::string::npos) << first.body;
  const Json body = Json::parse(first.body);
  EXPECT_EQ(ids_of(body), (std::vector<std::string>{"box", "edge", "local", "shut"}));
  const std::string refreshed = body["refresh_attempted_at"];
  EXPECT_TRUE(refreshed.ends_with("+00:00")) << refreshed;

  const Json& edge = row(body, "edge");
  EXPECT_EQ(edge["label"], "Edge");
  EXPECT_EQ(edge["kind"], "remote");
  EXPECT_EQ(edge["status_summary"], "Tovrin status reachable; gateway running");
  EXPECT_EQ(edge["last_successful_refresh_at"], refreshed);
  // The remote gateway's own documents: its profiles and their metadata.
  ASSERT_EQ(edge["profiles"].size(), 2u);
  EXPECT_EQ(edge["profiles"][1]["display_name"], "Work desk");
  EXPECT_TRUE(edge["profiles"][1]["description_auto"]);
  const Json& here = row(body, "local");
  EXPECT_EQ(here["label"], "This device");
  EXPECT_EQ(here["status_summary"], "Tovrin local control surface reachable");
  EXPECT_EQ(here["profiles"][0]["summary"], "PID 77");
  EXPECT_EQ(here["profiles"][1]["display_name"], "Work desk");
  EXPECT_EQ(row(body, "shut")["kind"], "cloud");
  EXPECT_FALSE(row(body, "shut")["reachable"]);
  EXPECT_FALSE(row(body, "box")["reachable"]);
  EXPECT_EQ(body["default_context"], (Json{{"gateway_id", "edge"}, {"profile_name", "default"}}));

  auto chosen = http.get("/api/fleet/inventory?gateway_id=local&profile_name=work", op.guarded);
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(Json::parse(chosen.body)["effective_context"], (Json{{"gateway_id", "local"}, {"profile_name", "work"}}));
  auto lost = http.get("/api/fleet/inventory?gateway_id=box&profile_name=work", op.guarded);
  EXPECT_EQ(lost.status, 503);
  EXPECT_EQ(lost.body, R"({"error":"fleet gateway is unreachable"})");

  // A flow on this device, then this device's listing fails: the next read
  // takes the flow out of the table and cancels it on the gateway.
  auto started = http.request("POST", "/api/mcp/oauth/start", op.guarded_json,
                              R"({"gateway_id":"local","profile_name":"work","server_name":"gh"})");
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string flow_id = Json::parse(started.body)["flow_id"];
  ft::set_rules(platform.home(), Json::array({{{"id", "listing-fails"},
                                               {"surface", "cli"},
                                               {"match", {{"command_prefix", {"gateway", "list"}}}},
                                               {"do", {{"stderr", "gateway list failed\n"}, {"exit", 1}}}}}));
  auto after = http.get("/api/fleet/inventory", op.guarded);
  ASSERT_EQ(after.status, 200) << after.body;
  const Json after_body = Json::parse(after.body);
  const Json& gone = row(after_body, "local");
  EXPECT_FALSE(gone["reachable"]);
  EXPECT_EQ(gone["status_summary"], "Tovrin local control surface unavailable");
  // The last fan-out that saw it (the start's own counts too), not this one.
  ASSERT_TRUE(gone["last_successful_refresh_at"].is_string());
  EXPECT_NE(gone["last_successful_refresh_at"], after_body["refresh_attempted_at"]);
  EXPECT_GE(gone["last_successful_refresh_at"].get<std::string>(), refreshed);
  EXPECT_EQ(gone["profiles"][0]["summary"], "Gateway unreachable; showing last known inventory");
  std::vector<Json> cancels;
  for (const Json& call : ft::read_calls(platform.home(), "http")) {
    if (call["details"]["path"] == "/api/mcp/oauth/cancel") cancels.push_back(Json::parse(call["details"]["body"].get<std::string>()));
  }
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0]["profile"], "work");
  EXPECT_EQ(cancels[0]["server"], "gh");
  auto polled = http.get(
      "/api/mcp/oauth/status?gateway_id=local&profile_name=work&server_name=gh&flow_id=" + flow_id, op.guarded);
  EXPECT_EQ(polled.status, 404) << polled.body;
  ASSERT_TRUE(server.stop());
}

}  // namespace
