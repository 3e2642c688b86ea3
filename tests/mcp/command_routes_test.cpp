// The command center's read-only replies: the contract negotiation and the
// status projection as tables, then the routes' refusals and scope check on
// a real fan-out over the stand-in.

#include "api/tool_settings/mcp_settings.hpp"
#include "core/runtime/blocking.hpp"
#include "mcp/routes.hpp"

#include "api/settings/tovrin_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "core/env/env.hpp"
#include "http/request.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "tovrin/platform_env.hpp"

namespace ombrel::mcp {
namespace {

namespace ft = test::fake_tovrin;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using records::GatewayKind;

TEST(McpCapabilities, ContractNegotiation) {
  const std::string v2(kMcpCommandCenterContract);
  struct Case {
    GatewayKind kind;
    std::optional<std::string> requested;
    std::string negotiated;
    bool mutable_scope;
  };
  const std::vector<Case> cases = {
      {GatewayKind::local, std::nullopt, "ombrel.mcp.v1", false},
      {GatewayKind::local, v2, v2, true},
      {GatewayKind::remote, v2, v2, false},
      {GatewayKind::cloud, v2, v2, false},
      {GatewayKind::ssh, v2, v2, false},
      {GatewayKind::local, "OMBREL.MCP.COMMAND-CENTER.V2", "ombrel.mcp.v1", false},
      {GatewayKind::local, v2 + " ", "ombrel.mcp.v1", false},
      {GatewayKind::local, "ombrel.mcp.v9", "ombrel.mcp.v1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.requested.value_or("<absent>") + " kind " + std::to_string(static_cast<int>(c.kind)));
    const auto reply = mcp_capabilities_reply({"gw", "work", c.kind}, c.requested);
    EXPECT_EQ(reply["requested_contract"], c.requested.value_or("ombrel.mcp.v1"));
    EXPECT_EQ(reply["negotiated_contract"], c.negotiated);
    EXPECT_EQ(reply["read_only"], !c.mutable_scope);
    EXPECT_EQ(reply["remote_gateway"], c.kind != GatewayKind::local);
    EXPECT_EQ(reply["operations"],
              (Json{{"disable", c.mutable_scope}, {"enable", c.mutable_scope}, {"install", c.mutable_scope},
                    {"reauth", false}}));
  }
  EXPECT_EQ(mcp_capabilities_reply({"gw", "work", GatewayKind::local}, std::nullopt).dump(),
            R"({"compatibility":{"inventory_contract":"ombrel.mcp.v1","v1_remains_read_only":true},)"
            R"("effective_context":{"gateway_id":"gw","profile_name":"work"},"negotiated_contract":"ombrel.mcp.v1",)"
            R"("operations":{"disable":false,"enable":false,"install":false,"reauth":false},"read_only":true,)"
            R"("remote_gateway":false,"requested_contract":"ombrel.mcp.v1","safety":{)"
            R"("browser_shell_commands_accepted":false,"confirmation_required":true,"imports_are_data_only":true,)"
            R"("same_origin_and_csrf_required":true,"scope_binding_required":true},)"
            R"("schema_version":"ombrel.mcp.command-center.v2"})");
}

records::McpInventoryEntry status_entry(std::string name, std::size_t description_bytes,
                                        std::vector<std::string> hints = {},
                                        records::McpHealthState state = records::McpHealthState::unsupported) {
  records::McpInventoryEntry e;
  e.name = std::move(name);
  e.description.assign(description_bytes, 'd');
  e.default_tool_hints = std::move(hints);
  e.health.state = state;
  e.health.summary = "summary of " + e.name;
  return e;
}

TEST(McpStatusProjection, EntriesEstimatesAndFreshness) {
  using records::McpHealthState;
  const records::GatewayProfileRef scope{"local", "work"};
  McpInventoryReply inventory;
  inventory.supported = true;
  inventory.generated_at = "2026-03-01T08:15:30+00:00";
  inventory.entries = {status_entry("small", 10, {"abc", "defg"}, McpHealthState::warning),
                       status_entry("capped", 400'000, {}, McpHealthState::healthy),
                       status_entry("under", 399'999, {}, McpHealthState::unhealthy),
                       status_entry("quiet", 0)};
  auto reply = mcp_status_reply(scope, inventory);
  ASSERT_EQ(reply["entries"].size(), 4u);
  EXPECT_EQ(reply["entries"][0].dump(),
            R"({"auth":{"expires_at":null,"reauth_state":"unsupported","state":"unsupported"},)"
            R"("background_health":{"state":"fresh","summary":"summary of small"},)"
            R"("schema_tokens":{"estimate":4,"state":"fresh"},"server_name":"small"})");
  EXPECT_EQ(reply["entries"][1]["schema_tokens"]["estimate"], 100'000);
  EXPECT_EQ(reply["entries"][1]["background_health"]["state"], "fresh");
  EXPECT_EQ(reply["entries"][2]["schema_tokens"]["estimate"], 99'999);
  EXPECT_EQ(reply["entries"][2]["background_health"]["state"], "error");
  EXPECT_EQ(reply["entries"][3]["background_health"]["state"], "unsupported");
  EXPECT_EQ(reply["inventory"], (Json{{"generated_at", "2026-03-01T08:15:30+00:00"}, {"state", "fresh"}}));
  EXPECT_EQ(reply["usage_cost_30d"]["window_days"], 30);

  inventory.stale = true;
  EXPECT_EQ(mcp_status_reply(scope, inventory)["inventory"]["state"], "stale");

  McpInventoryReply failed;  // a failure reply: no entries, not supported
  failed.supported = false;
  EXPECT_EQ(mcp_status_reply(scope, failed)["inventory"]["state"], "unsupported");
  EXPECT_TRUE(mcp_status_reply(scope, failed)["entries"].empty());

  McpInventoryReply many;
  for (int i = 0; i < 65; ++i) many.entries.push_back(status_entry("s" + std::to_string(i), 1));
  const auto capped = mcp_status_reply(scope, many);
  ASSERT_EQ(capped["entries"].size(), 64u);
  EXPECT_EQ(capped["entries"][63]["server_name"], "s63");
}

class McpCommandRoutes : public ::testing::Test {
 protected:
  McpCommandRoutes()
      : fake_(Json{{"profiles", {{"work", Json::object()}}}}), env_(fake_.env()), server_(fake_.home(), "remote") {
    http::ClientRequest warm;
    warm.url = server_.url() + "/settle";
    (void)http::fetch_blocking(warm, {});
    const Json connections = Json::array({{{"id", "down"}, {"kind", "remote"}, {"url", server_.url() + "/down/"}}});
    std::ofstream(fake_.home().registry) << Json{{"primary", "local"}, {"connections", connections}}.dump();
    ft::set_rules(fake_.home(), Json::array({{{"id", "down"},
                                              {"surface", "http"},
                                              {"match", {{"path", "/down/api/status"}}},
                                              {"do", {{"status", 503}, {"body", "{}"}}}}}));
    const auto layout = test::shared_layout_from_environment();
    McpInventorySources s;
    s.gateways = {layout, api::read_gateway_registry_path(core::process_env(), *layout)};
    s.last_known = &last_known_;
    s.settings = api::read_mcp_settings(core::process_env());
    s.clock = &clock_;
    s.pool = &core::default_blocking_pool();
    service_ = std::make_shared<const McpService>(std::move(s));
  }

  http::Reply call(decltype(&get_mcp_status) route, const std::string& target) {
    http::Request request("GET", target);
    return test::run_sync(route(service_, request));
  }

  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
  ft::PlatformServer server_;
  tovrin::LastKnownInventory last_known_;
  core::ManualClock clock_;
  std::shared_ptr<const McpService> service_;
};

TEST_F(McpCommandRoutes, RefusalsAndTheScopeCheck) {
  struct Case {
    decltype(&get_mcp_status) route;
    std::string target;
    int status;
    std::string error;  // empty: not an error reply
  };
  const std::string unavailable(kMcpScopeUnavailable);
  const std::vector<Case> cases = {
      {&get_mcp_capabilities, "/api/mcp/capabilities?gateway_id=local", 400,
       "gateway_id and profile_name are required"},
      {&get_mcp_status, "/api/mcp/status?profile_name=work", 400, "gateway_id is required"},
      {&get_mcp_status, "/api/mcp/status?gateway_id=local", 400, "profile_name is required"},
      {&get_mcp_capabilities, "/api/mcp/capabilities?gateway_id=Local&profile_name=work", 400,
       "invalid fleet gateway id"},
      {&get_mcp_status, "/api/mcp/status?gateway_id=local&profile_name=W", 400, "invalid fleet profile name"},
      {&get_mcp_capabilities, "/api/mcp/capabilities?gateway_id=local&profile_name=nope", 400, unavailable},
      {&get_mcp_status, "/api/mcp/status?gateway_id=local&profile_name=nope", 400, unavailable},
      {&get_mcp_capabilities, "/api/mcp/capabilities?gateway_id=down&profile_name=work", 400, unavailable},
      {&get_mcp_status, "/api/mcp/status?gateway_id=down&profile_name=work", 400, unavailable},
      {&get_mcp_capabilities, "/api/mcp/capabilities?gateway_id=+local+&profile_name=work", 200, ""},
      {&get_mcp_status, "/api/mcp/status?gateway_id=local&profile_name=work", 200, ""},
      {&get_mcp_inventory, "/api/mcp/inventory?gateway_id=local", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto reply = call(c.route, c.target);
    EXPECT_EQ(reply.status, c.status);
    const auto body = Json::parse(reply.buffered_body());
    if (!c.error.empty()) EXPECT_EQ(body, (Json{{"error", c.error}}));
    if (c.route == &get_mcp_capabilities && c.status == 200) {
      EXPECT_EQ(body["effective_context"], (Json{{"gateway_id", "local"}, {"profile_name", "work"}}));
    }
    if (c.route == &get_mcp_inventory) EXPECT_EQ(body["warning"]["code"], "incomplete_scope");
  }
  for (auto route : {&get_mcp_inventory, &get_mcp_capabilities, &get_mcp_status}) {
    const auto repeated = call(route, "/api/mcp/x?gateway_id=local&gateway_id=local&profile_name=work");
    EXPECT_EQ(repeated.status, 400);
    EXPECT_EQ(repeated.content_type().value_or(""), "text/plain; charset=utf-8");
  }
}

}  // namespace
}  // namespace ombrel::mcp
