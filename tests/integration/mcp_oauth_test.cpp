// An MCP OAuth flow in relay mode end to end: the real server, the stand-in
// as the local gateway, and the stand-in's fake authorization page that
// sends the browser back to the service's callback.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

Json e2e_manifest(const std::string& name) {
  return {{"fields",
           {{"manifest_version", 1},
            {"name", name},
            {"description", "Server " + name},
            {"transport", {{"type", "http"}, {"url", "https://mcp.example.test/" + name}}}}}};
}

Json answer(const std::string& id, const std::string& path, Json body) {
  return {{"id", id}, {"surface", "http"}, {"match", {{"path", path}}}, {"do", {{"body_json", std::move(body)}}}};
}

std::string path_of(const std::string& url) {
  const auto host = url.find("://") + 3;
  return url.substr(url.find('/', host));
}

TEST(McpOauthEndToEnd, StartAuthorizeProviderCallbackAndPoll) {
  const std::string config = "model: m\nmcp_servers:\n  gh: {url: 'https://mcp.example.test/gh'}\n";
  ft::FakeTovrin platform(Json{{"optional_mcps", {{"entries", {{"gh", e2e_manifest("gh")}}}}},
                              {"root", {{"config_text", config}, {"state_db", false}}},
                              {"profiles", {{"work", {{"config_text", config}, {"state_db", false}}}}}});
  ft::PlatformServer gateway(platform.home(), "local");
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["OMBREL_DATA_DIR"] = platform.home().home.string() + "/data";
  env["OMBREL_TOVRIN_DASHBOARD_URL"] = gateway.url();
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();
  const std::string service = "http://127.0.0.1:" + std::to_string(server.port());
  ft::set_rules(platform.home(),
                Json::array({answer("caps", "/api/capabilities",
                                    {{"capabilities", {{"mcp_oauth_flow_v1", {{"callback_mode", "relay"}}}}}}),
                             answer("start", "/api/mcp/oauth/start",
                                    {{"flow_id", "e2e-1"},
                                     {"authorization_url", gateway.url() + "/authorize?client_id=c&state=st-e2e"}}),
                             {{"id", "page"},
                              {"surface", "http"},
                              {"match", {{"path", "/authorize"}}},
                              {"do", {{"redirect", service + "/api/mcp/oauth/callback?code=c-1&state=st-e2e"}}}},
                             answer("relay", "/api/mcp/oauth/relay", {{"status", "succeeded"}}),
                             answer("status", "/api/mcp/oauth/status", {{"status", "succeeded"}})}));

  ombrel::test::HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
  const auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

  // The group's body limit and a body without a JSON content type.
  const std::string padded = R"({"gateway_id":"local","profile_name":"work","server_name":")" +
                             std::string(16'385 - 61, 'g') + R"("})";
  ASSERT_EQ(padded.size(), 16'385u);
  for (const auto& [body, headers, status] :
       std::vector<std::tuple<std::string, ombrel::test::HeaderList, int>>{
           {padded, op.guarded_json, 413},
           {R"({"gateway_id":"local","profile_name":"work","server_name":"gh"})", op.guarded, 415}}) {
    auto refused = http.request("POST", "/api/mcp/oauth/start", headers, body);
    EXPECT_EQ(refused.status, status);
    EXPECT_EQ(refused.body, R"({"error":"The MCP authorization request was rejected."})");
  }

  auto started = http.request("POST", "/api/mcp/oauth/start", op.guarded_json,
                              R"({"gateway_id":"local","profile_name":"work","server_name":"gh"})");
  ASSERT_EQ(started.status, 200) << started.body;
  const Json reply = Json::parse(started.body);
  EXPECT_EQ(reply["callback_mode"], "relay");
  const std::string flow_id = reply["flow_id"];

  auto authorize = http.request("GET", path_of(reply["authorization_url"]), op.guarded);
  ASSERT_EQ(authorize.status, 307) << authorize.body;
  const std::string provider = authorize.header("location").value_or("");
  ASSERT_EQ(provider, gateway.url() + "/authorize?client_id=c&state=st-e2e");

  ombrel::test::HttpClient page("127.0.0.1", static_cast<std::uint16_t>(std::stoi(gateway.url().substr(17))),
                                std::chrono::seconds(60));
  auto back = page.get(path_of(provider));
  ASSERT_EQ(back.status, 302) << back.body;
  auto callback = http.request("GET", path_of(back.header("location").value_or("")), op.guarded);
  EXPECT_EQ(callback.status, 303);
  EXPECT_EQ(callback.header("location").value_or(""), "/#/mcp/oauth/callback?status=succeeded");

  auto polled = http.request(
      "GET", "/api/mcp/oauth/status?gateway_id=local&profile_name=work&server_name=gh&flow_id=" + flow_id, op.guarded);
  EXPECT_EQ(polled.status, 200) << polled.body;
  EXPECT_EQ(polled.body, R"({"schema_version":"mcp_oauth_flow_v1","status":"succeeded"})");

  std::vector<Json> relays;
  for (const Json& call : ft::read_calls(platform.home(), "http")) {
    if (call["details"]["path"] == "/api/mcp/oauth/relay") relays.push_back(Json::parse(call["details"]["body"].get<std::string>()));
  }
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(relays[0], (Json{{"code", "c-1"}, {"flow_id", "e2e-1"}, {"profile", "work"}, {"server", "gh"},
                             {"state", "st-e2e"}}));
  ASSERT_TRUE(server.stop());
}

}  // namespace
