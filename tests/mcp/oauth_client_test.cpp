// The gateway MCP OAuth client: the strict reply envelopes, the classified
// answers of the stand-in gateway (faults played by its rules), what each
// call sends, the bearer token's lookup and where it may travel, and the
// cancel call.

#include "api/tool_settings/mcp_settings.hpp"
#include "mcp/oauth/oauth_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>

#include "core/text/text.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/temp_dir.hpp"
#include "tovrin/gateways/gateways.hpp"
#include "tovrin/platform_env.hpp"

namespace ombrel::mcp {
namespace {

namespace ft = test::fake_tovrin;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Kind = McpOauthGatewayError;

TEST(McpOauthEnvelopes, CapabilityAndStartAreStrict) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> capability = {
      {R"({"capabilities": {"mcp_oauth_flow_v1": {"callback_mode": "relay"}}})" "\n", "relay"},
      {R"([[["backend"]]])", "backend"},
      {R"({"capabilities": [{"callback_mode": "relay"}]})", "relay"},
      {R"({"capabilities": {"mcp_oauth_flow_v1": {"callback_mode": "relay", "version": 1}}})", std::nullopt},
      {R"({"capabilities": {"mcp_oauth_flow_v1": {"callback_mode": "relay"}, "other": {}}})", std::nullopt},
      {R"({"capabilities": {"mcp_oauth_flow_v1": {"callback_mode": "relay"}}, "x": 1})", std::nullopt},
      {R"({"capabilities": {"mcp_oauth_flow_v1": {"callback_mode": "a", "callback_mode": "relay"}}})",
       std::nullopt},
      {R"({"capabilities": {"mcp_oauth_flow_v1": {}}})", std::nullopt},
      {R"({"capabilities": {"mcp_oauth_flow_v1": {"callback_mode": "relay"}}} x)", std::nullopt},
      {R"({"capabilities": {"mcp_oauth_flow_v1": {"callback_mode": 1}}})", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [body, mode] : capability) {
    const auto parsed = parse_capability_envelope(body);
    ASSERT_EQ(parsed.has_value(), mode.has_value()) << body;
    if (parsed) EXPECT_EQ(parsed->capabilities.mcp_oauth_flow_v1.callback_mode, *mode) << body;
  }
  const std::vector<std::pair<std::string, bool>> start = {
      {R"({"flow_id": "f1", "authorization_url": "https://a.test/"} )", true},
      {R"(["f1", "https://a.test/"])", true},
      {R"({"flow_id": "f1", "authorization_url": "https://a.test/", "expires_in_seconds": 600})", false},
      {R"({"flow_id": "f1"})", false},
      {R"(["f1"])", false},
      {R"({"flow_id": "f1", "flow_id": "f2", "authorization_url": "https://a.test/"})", false},
  };
  for (const auto& [body, ok] : start) EXPECT_EQ(parse_start_envelope(body).has_value(), ok) << body;
}

TEST(McpOauthState, ExtractedOnlyWhenThereIsExactlyOneGoodOne) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://a.test/x?client_id=1&state=ab+c%2Fd", "ab c/d"},
      {"https://a.test/x?state=1&state=2", std::nullopt},
      {"https://a.test/x?State=1", std::nullopt},
      {"https://a.test/x?state=", std::nullopt},
      {"https://a.test/x?state=a%0Ab", std::nullopt},
      {"https://a.test/x", std::nullopt},
      {"not a url?state=1", std::nullopt},
  };
  for (const auto& [url, state] : cases) EXPECT_EQ(extract_mcp_oauth_state(url), state) << url;
}

TEST(McpOauthGatewayErrors, RepliesOfEachKind) {
  const std::vector<std::tuple<Kind, int, std::string_view>> cases = {
      {Kind::unavailable, 502, "The selected gateway is unavailable."},
      {Kind::denied, 403, "The selected gateway denied MCP authorization."},
      {Kind::unsupported, 501, "The selected gateway does not support mcp_oauth_flow_v1."},
      {Kind::invalid_response, 502, "The selected gateway returned an invalid MCP authorization response."},
      {Kind::oversized, 502, "The selected gateway returned an invalid MCP authorization response."},
  };
  for (const auto& [kind, status, message] : cases) {
    EXPECT_EQ(mcp_oauth_gateway_error_status(kind), status);
    EXPECT_EQ(mcp_oauth_gateway_error_message(kind), message);
  }
}

Json gateway_rule(const std::string& id, const std::string& path, Json reply) {
  return {{"id", id}, {"surface", "http"}, {"match", {{"path", path}}}, {"do", std::move(reply)}};
}

// A capability reply of exactly `size` bytes (padded with blanks, which a
// reader skips).
std::string capability_body_of_size(std::size_t size) {
  std::string body = R"({"capabilities": {"mcp_oauth_flow_v1": {"callback_mode": "relay"}}})";
  body.append(size - body.size(), ' ');
  return body;
}

std::optional<std::string> header_of(const Json& call, std::string_view name) {
  for (const auto& [n, value] : call["headers"].get<std::vector<std::pair<std::string, std::string>>>()) {
    if (core::ascii_lower(n) == name) return value;
  }
  return std::nullopt;
}

class McpOauthGatewayCalls : public ::testing::Test {
 protected:
  McpOauthGatewayCalls() : env_(fake_.env()), server_(fake_.home(), "remote") {
    http::ClientRequest warm;
    warm.url = server_.url() + "/settle";
    (void)http::fetch_blocking(warm, {});
  }

  std::shared_ptr<const McpOauthHttpClient> client(McpOauthHttpSettings settings = {}) {
    auto made = make_mcp_oauth_http_client(std::move(settings));
    EXPECT_TRUE(made);
    return *made;
  }

  std::vector<Json> calls_under(const std::string& prefix) {
    std::vector<Json> out;
    for (auto& c : ft::read_calls(fake_.home(), "http")) {
      if (c["details"]["path"].get<std::string>().starts_with(prefix)) out.push_back(c["details"]);
    }
    return out;
  }

  std::expected<McpOauthCallbackMode, Kind> probe(const McpOauthHttpClient& c, const std::string& base,
                                                  std::optional<std::string> token = std::nullopt) {
    return test::run_sync(probe_mcp_oauth_capability(c, base, std::move(token), "a b", "s/1"));
  }

  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
  ft::PlatformServer server_;
};

TEST_F(McpOauthGatewayCalls, ProbeAnswersAreClassified) {
  struct Case {
    const char* name;
    Json reply;
    std::expected<McpOauthCallbackMode, Kind> expected;
  };
  const std::vector<Case> cases = {
      {"relay", {{"status", 200}, {"body", capability_body_of_size(16'384)}}, McpOauthCallbackMode::relay},
      {"unannounced at the cap", {{"status", 200}, {"no_length", true}, {"body", capability_body_of_size(16'384)}},
       McpOauthCallbackMode::relay},
      {"one byte over", {{"status", 200}, {"body", capability_body_of_size(16'385)}}, std::unexpected(Kind::oversized)},
      {"unannounced over", {{"status", 200}, {"no_length", true}, {"body", capability_body_of_size(16'385)}},
       std::unexpected(Kind::oversized)},
      {"inner extra key",
       {{"status", 200}, {"body_json", {{"capabilities", {{"mcp_oauth_flow_v1", {{"callback_mode", "relay"}, {"v", 1}}}}}}}},
       std::unexpected(Kind::invalid_response)},
      {"unknown mode",
       {{"status", 200}, {"body_json", {{"capabilities", {{"mcp_oauth_flow_v1", {{"callback_mode", "Relay"}}}}}}}},
       std::unexpected(Kind::invalid_response)},
      {"empty 200", {{"status", 200}, {"body", ""}}, std::unexpected(Kind::invalid_response)},
      {"text/plain body", {{"status", 200}, {"headers", {{"Content-Type", "text/plain"}}}, {"body", R"([[["backend"]]])"}},
       McpOauthCallbackMode::backend},
      {"302 not followed", {{"redirect", "/edge/api/elsewhere"}}, std::unexpected(Kind::unavailable)},
      {"401", {{"status", 401}, {"body", "{}"}}, std::unexpected(Kind::denied)},
      {"403", {{"status", 403}, {"body", "{}"}}, std::unexpected(Kind::denied)},
      {"404", {{"status", 404}, {"body", "{}"}}, std::unexpected(Kind::unsupported)},
      {"500", {{"status", 500}, {"body", "{}"}}, std::unexpected(Kind::unavailable)},
      {"body cut short", {{"status", 200}, {"content_length", 100}, {"body", "{}"}},
       std::unexpected(Kind::invalid_response)},
  };
  const auto c = client();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ft::set_rules(fake_.home(), Json::array({gateway_rule("cap", "/edge/api/capabilities", k.reply)}));
    const std::size_t before = calls_under("/edge/").size();
    EXPECT_EQ(probe(*c, server_.url() + "/edge"), k.expected);
    EXPECT_EQ(calls_under("/edge/").size(), before + 1);
  }
  const auto last = calls_under("/edge/").back();
  EXPECT_EQ(last["method"], "GET");
  EXPECT_EQ(last["target"], "/edge/api/capabilities?profile=a+b&server=s%2F1");
}

TEST_F(McpOauthGatewayCalls, DefaultAnswersAndWhatIsSent) {
  const auto c = client();
  const std::string base = server_.url() + "/edge";
  EXPECT_EQ(probe(*c, base, "tok"), McpOauthCallbackMode::backend);
  const auto started = test::run_sync(
      request_remote_mcp_oauth_start(*c, base, "tok", "work", "srv", "https://ombrel.test/api/mcp/oauth/callback"));
  ASSERT_TRUE(started);
  EXPECT_TRUE(started->flow_id.starts_with("fake-flow-"));
  EXPECT_EQ(extract_mcp_oauth_state(started->authorization_url), "st-" + started->flow_id.substr(10));
  const auto start_call = calls_under("/edge/api/mcp/oauth/start").back();
  EXPECT_EQ(start_call["method"], "POST");
  EXPECT_EQ(start_call["body"],
            R"({"callback_url":"https://ombrel.test/api/mcp/oauth/callback","profile":"work","server":"srv"})");
  EXPECT_EQ(header_of(start_call, "content-type"), "application/json");
  EXPECT_EQ(header_of(start_call, "authorization"), "Bearer tok");

  ASSERT_TRUE(test::run_sync(request_remote_mcp_oauth_start(*c, base, std::nullopt, "work", "srv", std::nullopt)));
  const auto backend_call = calls_under("/edge/api/mcp/oauth/start").back();
  EXPECT_EQ(backend_call["body"], R"({"profile":"work","server":"srv"})");
  EXPECT_FALSE(header_of(backend_call, "authorization"));

  ft::set_rules(fake_.home(),
                Json::array({gateway_rule("start", "/edge/api/mcp/oauth/start",
                                          {{"status", 200},
                                           {"body_json",
                                            {{"flow_id", "f"}, {"authorization_url", "https://a.test/"},
                                             {"expires_in_seconds", 600}}}})}));
  const auto extra = test::run_sync(request_remote_mcp_oauth_start(*c, base, std::nullopt, "work", "srv", std::nullopt));
  EXPECT_EQ(extra, std::unexpected(Kind::invalid_response));
}

TEST_F(McpOauthGatewayCalls, RefusedBaseUrlsMakeNoConnection) {
  const auto c = client();
  const std::string host = server_.url().substr(std::string("http://").size());
  const std::size_t before = ft::read_calls(fake_.home(), "http").size();
  for (const std::string& base : {"http://" + host + "/edge?x=1", "http://u@" + host + "/edge",
                                 "http://u:p@" + host + "/edge", "http://" + host + "/edge#f",
                                 "ftp://" + host + "/edge", std::string("edge")}) {
    EXPECT_EQ(probe(*c, base), std::unexpected(Kind::unsupported)) << base;
  }
  EXPECT_EQ(ft::read_calls(fake_.home(), "http").size(), before);
}

TEST_F(McpOauthGatewayCalls, TokenTravelsOnlyToHttpsOrLoopback) {
  // A name that is not loopback by its text, pinned to the stand-in.
  const auto pinned = client({kMcpOauthRequestLimit, {"gw.example.test:" + std::to_string(server_.port()) + ":127.0.0.1"}});
  EXPECT_EQ(probe(*pinned, "http://gw.example.test:" + std::to_string(server_.port()) + "/far", "tok"),
            McpOauthCallbackMode::backend);
  const auto far = calls_under("/far/").back();
  EXPECT_EQ(header_of(far, "host"), "gw.example.test:" + std::to_string(server_.port()));
  EXPECT_FALSE(header_of(far, "authorization"));
  EXPECT_EQ(probe(*pinned, server_.url() + "/near", "tok"), McpOauthCallbackMode::backend);
  EXPECT_EQ(header_of(calls_under("/near/").back(), "authorization"), "Bearer tok");
  // A name under .localhost goes where its resolver sends it: no token.
  const auto sub = client({kMcpOauthRequestLimit, {"gw.localhost:" + std::to_string(server_.port()) + ":127.0.0.1"}});
  EXPECT_EQ(probe(*sub, "http://gw.localhost:" + std::to_string(server_.port()) + "/sub", "tok"),
            McpOauthCallbackMode::backend);
  EXPECT_FALSE(header_of(calls_under("/sub/").back(), "authorization"));
}

TEST_F(McpOauthGatewayCalls, RequestLimitEndsAHang) {
  const auto c = client({300ms, {}});
  ft::set_rules(fake_.home(),
                Json::array({gateway_rule("cap", "/edge/api/capabilities", {{"no_response", true}})}));
  EXPECT_EQ(probe(*c, server_.url() + "/edge"), std::unexpected(Kind::unavailable));
}

TEST_F(McpOauthGatewayCalls, CancelCall) {
  const auto c = client();
  const McpOauthFlowScope scope{"edge", "work", "srv", server_.url() + "/edge"};
  const auto cancel = [&](std::string remote) {
    return test::run_sync(cancel_remote_mcp_oauth_flow(*c, scope, std::move(remote), "tok"));
  };
  EXPECT_TRUE(cancel("fake-flow-1"));
  const auto sent = calls_under("/edge/api/mcp/oauth/cancel").back();
  EXPECT_EQ(sent["method"], "POST");
  EXPECT_EQ(sent["body"], R"({"flow_id":"fake-flow-1","profile":"work","server":"srv"})");
  EXPECT_EQ(header_of(sent, "authorization"), "Bearer tok");

  const std::size_t before = calls_under("/edge/").size();
  EXPECT_EQ(cancel("bad/id"), std::unexpected(Kind::invalid_response));
  EXPECT_EQ(cancel(std::string(129, 'a')), std::unexpected(Kind::invalid_response));
  EXPECT_EQ(calls_under("/edge/").size(), before);

  const std::vector<std::pair<Json, std::expected<void, Kind>>> replies = {
      {{{"status", 204}, {"body", ""}}, {}},
      {{{"status", 200}, {"body", std::string(16'385, ' ')}}, std::unexpected(Kind::oversized)},
      {{{"status", 403}, {"body", "{}"}}, std::unexpected(Kind::denied)},
      {{{"status", 404}, {"body", "{}"}}, std::unexpected(Kind::unsupported)},
      {{{"status", 409}, {"body", "{}"}}, std::unexpected(Kind::unavailable)},
  };
  for (const auto& [reply, expected] : replies) {
    ft::set_rules(fake_.home(), Json::array({gateway_rule("cancel", "/edge/api/mcp/oauth/cancel", reply)}));
    EXPECT_EQ(cancel("fake-flow-2"), expected) << reply.dump().substr(0, 60);
  }
}

TEST(McpOauthGatewayToken, LookupFollowsTheGatewayKind) {
  test::TempDir dir;
  const auto registry = dir.path() / "connections.json";
  std::ofstream(registry) << Json{{"primary", "local"},
                                  {"connections",
                                   Json::array({{{"id", "edge"}, {"kind", "remote"}, {"url", "https://gw.test"}},
                                                {{"id", "ignored"}, {"kind", "local"}}})}}
                                 .dump();
  std::map<std::string, std::string> vars = {{"OMBREL_TOVRIN_RPC_TOKEN_MY_GW_1", " own "},
                                             {"TOVRIN_DASHBOARD_SESSION_TOKEN", "dash"}};
  // The tokens are read once: a change of the variables shows in the next
  // directory built from them.
  McpOauthGatewayDirectory directory{registry.string(), api::gateway_token_source(tovrin::GatewayTokens{{vars.begin(), vars.end()}})};
  auto reread = [&] { directory.rpc_token = api::gateway_token_source(tovrin::GatewayTokens{{vars.begin(), vars.end()}}); };
  EXPECT_EQ(tovrin::gateway_rpc_token_variable("my-gw.1"), "OMBREL_TOVRIN_RPC_TOKEN_MY_GW_1");
  EXPECT_EQ(find_gateway_connection(directory, "my-gw.1"), "own");
  EXPECT_EQ(find_gateway_connection(directory, "local"), "dash");
  // The dashboard's own token never goes to another gateway, listed or not.
  EXPECT_EQ(find_gateway_connection(directory, "edge"), std::nullopt);
  EXPECT_EQ(find_gateway_connection(directory, "elsewhere"), std::nullopt);
  vars["OMBREL_TOVRIN_RPC_TOKEN"] = "shared";
  EXPECT_EQ(find_gateway_connection(directory, "edge"), std::nullopt) << "read once";
  reread();
  EXPECT_EQ(find_gateway_connection(directory, "edge"), "shared");
  EXPECT_EQ(find_gateway_connection(directory, "local"), "shared");
  vars["OMBREL_TOVRIN_RPC_TOKEN_EDGE"] = "  ";
  reread();
  EXPECT_EQ(find_gateway_connection(directory, "edge"), std::nullopt);  // a blank own token means none
}

}  // namespace
}  // namespace ombrel::mcp
