// The MCP OAuth start from the resolved gateway on, against a scripted
// gateway client: what is sent to the gateway (bytes, order, cancels), what
// lands in the flow table and the reply; plus the body and identifier
// checks that end a start before any inventory.

#include "api/tool_settings/mcp_settings.hpp"
#include "core/runtime/blocking.hpp"
#include "mcp/oauth/oauth_start.hpp"

#include "json/body.hpp"
#include "mcp/oauth/route_errors.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

#include "oauth_gateway_fake.hpp"
#include "support/async.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::mcp {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

McpOauthHttpReply ok_body(std::string body) { return {200, std::move(body)}; }

std::string start_body(std::string_view flow_id, std::string_view url) {
  return nlohmann::json{{"flow_id", flow_id}, {"authorization_url", url}}.dump();
}

std::string capability_body(std::string_view mode) {
  return nlohmann::json{{"capabilities", {{"mcp_oauth_flow_v1", {{"callback_mode", mode}}}}}}.dump();
}

class McpOauthStart : public ::testing::Test {
 protected:
  McpOauthStart() {
    gateway_->replies["/api/capabilities"] = ok_body(capability_body("relay"));
    gateway_->replies["/api/mcp/oauth/start"] =
        ok_body(start_body("gw-1", "https://idp.example/authorize?client_id=c&state=st-1"));
    engine_.flows = table_;
    engine_.http = gateway_;
    engine_.directory.rpc_token = [](std::string_view, bool) -> std::optional<std::string> { return std::nullopt; };
    engine_.public_url = "https://ombrel.example/";
    engine_.clock = &clock_;
    engine_.sweep.clock = &clock_;
    engine_.pool = &core::default_blocking_pool();
    engine_.sweep.pool = &core::default_blocking_pool();
  }

  McpOauthStartResult start(std::string owner = "op-1", const audit::SecurityAuditContext* audit = nullptr) {
    return test::run_sync(start_mcp_oauth_on_gateway(std::move(owner), scope_, engine_, audit));
  }

  std::vector<std::string> cancelled_ids() const {
    std::vector<std::string> out;
    for (const auto& r : gateway_->sent_to("/api/mcp/oauth/cancel")) out.push_back(r.json_body->get()["flow_id"]);
    return out;
  }

  core::ManualClock clock_;
  std::shared_ptr<McpOauthFlowTable> table_ = std::make_shared<McpOauthFlowTable>();
  std::shared_ptr<test::ScriptedOauthGateway> gateway_ = std::make_shared<test::ScriptedOauthGateway>();
  McpOauthEngine engine_;
  McpOauthFlowScope scope_{"edge", "work", "srv", "http://127.0.0.1:9119"};
};

TEST_F(McpOauthStart, RelayStartRegistersTheFlowAndLinksToTheAuthorizeRoute) {
  auto reply = start();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(json::to_text(*reply),
            R"({"schema_version":"mcp_oauth_flow_v1","flow_id":")" + reply->flow_id +
                R"(","callback_mode":"relay","authorization_url":"https://ombrel.example/api/mcp/oauth/authorize?flow_id=)" +
                reply->flow_id + R"(","status":"pending","expires_in_seconds":600})");

  const auto probes = gateway_->sent_to("/api/capabilities");
  ASSERT_EQ(probes.size(), 1u);
  EXPECT_EQ(probes[0].query, (std::vector<std::pair<std::string, std::string>>{{"profile", "work"}, {"server", "srv"}}));
  const auto starts = gateway_->sent_to("/api/mcp/oauth/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].json_body->get().dump(),
            R"({"callback_url":"https://ombrel.example/api/mcp/oauth/callback","profile":"work","server":"srv"})");

  table_->locked([&](McpOauthFlowMap& flows) {
    const auto& flow = flows.at(reply->flow_id);
    EXPECT_EQ(flow.owner_subject, "op-1");
    EXPECT_EQ(flow.remote_flow_id, "gw-1");
    EXPECT_EQ(flow.oauth_state, "st-1");
    EXPECT_EQ(flow.callback_mode, McpOauthCallbackMode::relay);
  });
}

TEST_F(McpOauthStart, BackendStartSendsNoCallbackUrlAndKeepsNoState) {
  gateway_->replies["/api/capabilities"] = ok_body(capability_body("backend"));
  gateway_->replies["/api/mcp/oauth/start"] = ok_body(start_body("gw-1", "https://idp.example/authorize?x=1"));
  auto reply = start();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->callback_mode, "backend");
  EXPECT_EQ(gateway_->sent_to("/api/mcp/oauth/start")[0].json_body->get().dump(), R"({"profile":"work","server":"srv"})");
  table_->locked([&](McpOauthFlowMap& flows) { EXPECT_FALSE(flows.at(reply->flow_id).oauth_state); });
}

TEST_F(McpOauthStart, FlowLifeReportedIsTheTablesOwn) {
  table_ = std::make_shared<McpOauthFlowTable>(std::chrono::seconds(6));
  engine_.flows = table_;
  auto reply = start();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->expires_in_seconds, 6);
}

TEST_F(McpOauthStart, GatewayFaultsAnswerWithTheirStatusAndCancelOnlyWhatTheGatewayStarted) {
  struct Case {
    const char* name;
    std::optional<McpOauthSendResult> capability;
    std::optional<std::string> start_reply;
    std::uint16_t status;
    std::vector<std::string> cancelled;
  };
  const std::vector<Case> cases = {
      {"probe 404", McpOauthHttpReply{404, ""}, {}, 501, {}},
      {"probe 401", McpOauthHttpReply{401, ""}, {}, 403, {}},
      {"probe 302", McpOauthHttpReply{302, ""}, {}, 502, {}},
      {"bad remote flow id", {}, start_body("gw 1", "https://idp.example/a?state=s"), 502, {}},
      {"credential in the URL", {}, start_body("gw-1", "https://idp.example/a?state=s&code=x"), 502, {}},
      {"CR LF in the URL", {}, start_body("gw-1", "https://idp.example/a?state=s\r\nSet-Cookie:%20a=b"), 502, {}},
      {"NUL in the URL", {}, start_body("gw-1", std::string("https://idp.example/a?state=s\0", 30)), 502, {}},
      {"two states", {}, start_body("gw-1", "https://idp.example/a?state=s&state=t"), 502, {"gw-1"}},
      {"no state", {}, start_body("gw-1", "https://idp.example/a?x=1"), 502, {"gw-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_ = std::make_shared<test::ScriptedOauthGateway>();
    engine_.http = gateway_;
    gateway_->replies["/api/capabilities"] = c.capability.value_or(ok_body(capability_body("relay")));
    if (c.start_reply) gateway_->replies["/api/mcp/oauth/start"] = ok_body(*c.start_reply);
    auto reply = start();
    ASSERT_FALSE(reply);
    EXPECT_EQ(kMcpOauthErrors.status(reply.error().code), c.status);
    EXPECT_EQ(cancelled_ids(), c.cancelled);
    EXPECT_EQ(table_->size(), 0u);
  }
}

TEST_F(McpOauthStart, FullTableCancelsTheGatewaysNewFlow) {
  table_ = std::make_shared<McpOauthFlowTable>(kMcpOauthFlowLife, 2);
  engine_.flows = table_;
  const McpOauthFlowScope elsewhere{"other", "work", "srv", "http://127.0.0.1:9"};
  ASSERT_TRUE(register_mcp_oauth_flow(*table_, "op-2", elsewhere, McpOauthCallbackMode::backend, clock_.mono_now()));
  ASSERT_TRUE(register_mcp_oauth_flow(*table_, "op-3", elsewhere, McpOauthCallbackMode::backend, clock_.mono_now()));
  auto reply = start();
  ASSERT_FALSE(reply);
  EXPECT_EQ(kMcpOauthErrors.status(reply.error().code), 429);
  EXPECT_EQ(reply.error().message, "Too many MCP authorization flows are active.");
  EXPECT_EQ(cancelled_ids(), std::vector<std::string>{"gw-1"});
}

TEST_F(McpOauthStart, ASecondStartReplacesTheFirstAndExpiredFlowsGo) {
  auto first = start();
  ASSERT_TRUE(first);
  // Another owner's flow that has run out, with a remote id to cancel.
  const McpOauthFlowScope elsewhere{"other", "work", "srv", "http://127.0.0.1:9"};
  auto stale = register_mcp_oauth_flow(*table_, "op-2", elsewhere, McpOauthCallbackMode::backend, clock_.mono_now());
  ASSERT_TRUE(stale);
  ASSERT_TRUE(attach_mcp_oauth_remote_flow(*table_, *stale, "op-2", elsewhere, "gw-old", "https://idp.example/a",
                                           std::nullopt));
  clock_.advance(kMcpOauthFlowLife - 1s);
  gateway_->replies["/api/mcp/oauth/start"] =
      ok_body(start_body("gw-2", "https://idp.example/authorize?state=st-2"));
  auto second = start();
  ASSERT_TRUE(second);
  EXPECT_EQ(cancelled_ids(), std::vector<std::string>{"gw-1"});
  clock_.advance(1s);
  gateway_->replies["/api/mcp/oauth/start"] =
      ok_body(start_body("gw-3", "https://idp.example/authorize?state=st-3"));
  ASSERT_TRUE(start());
  EXPECT_EQ(cancelled_ids(), (std::vector<std::string>{"gw-1", "gw-2", "gw-old"}));
  EXPECT_EQ(table_->size(), 1u);
}

TEST_F(McpOauthStart, AuditObjectNamesTheScope) {
  audit::SecurityAuditContext audit;
  ASSERT_TRUE(start("op-1", &audit));
  auto stored = audit.audit_override();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->target, "mcp:edge:work:srv");
  EXPECT_FALSE(stored->before);
  ASSERT_TRUE(stored->after);
  const auto* meta = std::get_if<audit::McpOauthMetadata>(&*stored->after);
  ASSERT_NE(meta, nullptr);
  EXPECT_EQ(meta->callback_mode, "relay");
  EXPECT_EQ(meta->status, "pending");
  EXPECT_EQ(meta->server_name, "srv");
}

TEST_F(McpOauthStart, UnusableCallbackUrlStopsBeforeTheStartCall) {
  engine_.public_url = "ftp://ombrel.example";
  auto reply = start();
  ASSERT_FALSE(reply);
  EXPECT_EQ(kMcpOauthErrors.status(reply.error().code), 502);
  EXPECT_TRUE(gateway_->sent_to("/api/mcp/oauth/start").empty());
}

TEST_F(McpOauthStart, IdentifiersAreCheckedFirst) {
  struct Case {
    const char* name;
    StartMcpOauthPayload body;
    std::uint16_t status;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"upper-case gateway", StartMcpOauthPayload{"Edge", "work", "srv"}, 400, "invalid fleet gateway id"},
      {"bad profile", StartMcpOauthPayload{"edge", "w/k", "srv"}, 400, "invalid fleet profile name"},
      {"bad server", StartMcpOauthPayload{" edge ", "work", ""}, 400, "invalid fleet MCP server name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = test::run_sync(start_mcp_oauth_flow("op-1", c.body, engine_, nullptr));
    ASSERT_FALSE(reply);
    EXPECT_EQ(kMcpOauthErrors.status(reply.error().code), c.status);
    EXPECT_EQ(reply.error().message, c.message);
  }
  EXPECT_TRUE(gateway_->sent_to("/api/capabilities").empty());
}

tovrin::FleetGatewayRow endpoint_fanout_row(std::string id, records::GatewayKind kind, bool reachable) {
  tovrin::FleetGatewayRow row;
  row.gateway_id = std::move(id);
  row.kind = kind;
  row.reachable = reachable;
  records::FleetInventoryProfile work;
  work.profile_name = "work";
  row.profiles.push_back(std::move(work));
  return row;
}

// Step 4 on a fan-out that lists every gateway as reachable except "down",
// so the SSH and URL-less rows reach the endpoint rules (a real fan-out
// never reports an SSH gateway reachable).
TEST(McpOauthGatewayEndpoint, FromTheFanOutAndTheRegistry) {
  using records::GatewayKind;
  test::TempDir dir;
  const auto registry = dir.write("connections.json", nlohmann::json{
      {"primary", "edge"},
      {"connections",
       {{{"id", "edge"}, {"kind", "remote"}, {"url", "HTTPS://Edge.example/base/"}},
        {{"id", "sky"}, {"kind", "cloud"}, {"url", "https://sky.example"}},
        {{"id", "bare"}, {"kind", "remote"}},
        {{"id", "box"}, {"kind", "ssh"}, {"url", "https://box.example"}}}}}.dump());
  McpInventorySources sources;
  sources.settings = api::read_mcp_settings([](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "OMBREL_TOVRIN_DASHBOARD_URL") return "http://127.0.0.1:18119/";
    return std::nullopt;
  });
  McpOauthEngine engine;
  engine.inventory = &sources;
  engine.pool = &core::default_blocking_pool();
  engine.directory.registry_path = registry.string();
  tovrin::FleetSnapshot fanout;
  fanout.gateways = {endpoint_fanout_row("local", GatewayKind::local, true),
                     endpoint_fanout_row("edge", GatewayKind::remote, true),
                     endpoint_fanout_row("sky", GatewayKind::cloud, true),
                     endpoint_fanout_row("box", GatewayKind::ssh, true),
                     endpoint_fanout_row("bare", GatewayKind::remote, true),
                     endpoint_fanout_row("gone", GatewayKind::remote, true),
                     endpoint_fanout_row("down", GatewayKind::remote, false)};
  struct Case {
    std::string gateway, profile;
    std::variant<std::string, std::pair<std::uint16_t, std::string_view>> expected;
  };
  const std::vector<Case> cases = {
      {"local", "work", "http://127.0.0.1:18119"},
      {"edge", "work", "https://edge.example/base"},
      {"sky", "work", "https://sky.example"},
      {"box", "work", std::pair{std::uint16_t{501}, kMcpOauthSshUnavailable}},
      // A remote entry without a URL is not kept in the registry.
      {"bare", "work", std::pair{std::uint16_t{503}, kMcpOauthEndpointUnavailable}},
      {"gone", "work", std::pair{std::uint16_t{503}, kMcpOauthEndpointUnavailable}},
      {"down", "work", std::pair{std::uint16_t{503}, kMcpOauthContextUnavailable}},
      {"edge", "home", std::pair{std::uint16_t{503}, kMcpOauthContextUnavailable}},
      {"nowhere", "work", std::pair{std::uint16_t{503}, kMcpOauthContextUnavailable}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway + "/" + c.profile);
    auto url = test::run_sync(mcp_oauth_gateway_base_url(engine, fanout, {c.gateway, c.profile, "srv"}));
    if (const auto* want = std::get_if<std::string>(&c.expected)) {
      ASSERT_TRUE(url) << url.error().message;
      EXPECT_EQ(*url, *want);
      continue;
    }
    const auto& [status, message] = std::get<1>(c.expected);
    ASSERT_FALSE(url);
    EXPECT_EQ(kMcpOauthErrors.status(url.error().code), status);
    EXPECT_EQ(url.error().message, message);
  }
}

TEST(McpOauthStartBody, PayloadTakesExactlyThreeStrings) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> content_type;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"ok", R"({"gateway_id":"a","profile_name":"b","server_name":"c"})", "application/json", 200},
      {"fourth key", R"({"gateway_id":"a","profile_name":"b","server_name":"c","x":"d"})", "application/json", 422},
      {"number", R"({"gateway_id":"a","profile_name":"b","server_name":1})", "application/json", 422},
      {"repeated", R"({"gateway_id":"a","gateway_id":"a","profile_name":"b","server_name":"c"})", "application/json",
       422},
      {"missing", R"({"gateway_id":"a","profile_name":"b"})", "application/json", 422},
      {"not JSON", "{", "application/json", 400},
      {"no content type", R"({"gateway_id":"a","profile_name":"b","server_name":"c"})", std::nullopt, 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = json::read_json_body<StartMcpOauthPayload>(c.content_type, c.body);
    EXPECT_EQ(read ? 200u : read.error().status, c.status);
  }
}

TEST(McpOauthStartUrls, TrailingSlashesLeaveOneSlashBeforeApi) {
  EXPECT_EQ(mcp_oauth_callback_url("https://o.example//"), "https://o.example/api/mcp/oauth/callback");
  EXPECT_EQ(mcp_oauth_authorize_url("https://o.example/", "f-1"), "https://o.example/api/mcp/oauth/authorize?flow_id=f-1");
}

}  // namespace
}  // namespace ombrel::mcp
