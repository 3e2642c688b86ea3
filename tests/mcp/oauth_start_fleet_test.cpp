// The MCP OAuth start on a real fan-out over the stand-in: the installed
// check against the installation's catalogue and the profile's config, and
// a start that reaches the local gateway's OAuth endpoints.

#include "api/tool_settings/mcp_settings.hpp"
#include "core/runtime/blocking.hpp"
#include "mcp/oauth/oauth_start.hpp"

#include "api/settings/tovrin_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "core/env/env.hpp"
#include "mcp/oauth/route_errors.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "tovrin/gateways/gateways.hpp"
#include "tovrin/platform_env.hpp"

namespace ombrel::mcp {
namespace {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;

Json oauth_manifest(const std::string& name) {
  return {{"fields",
           {{"manifest_version", 1},
            {"name", name},
            {"description", "Server " + name},
            {"transport", {{"type", "http"}, {"url", "https://mcp.example.test/" + name}}}}}};
}

const std::string kOauthConfig = "model: m\nmcp_servers:\n  gh: {url: 'https://mcp.example.test/gh'}\n";

class McpOauthStartFleet : public ::testing::Test {
 protected:
  McpOauthStartFleet()
      : fake_(Json{{"optional_mcps", {{"entries", {{"gh", oauth_manifest("gh")}, {"web", oauth_manifest("web")}}}}},
                   {"root", {{"config_text", kOauthConfig}, {"state_db", false}}},
                   {"profiles", {{"work", {{"config_text", kOauthConfig}, {"state_db", false}}}}}}),
        env_(fake_.env()),
        server_(fake_.home(), "local") {
    http::ClientRequest warm;
    warm.url = server_.url() + "/settle";
    (void)http::fetch_blocking(warm, {});
    const auto layout = test::shared_layout_from_environment();
    sources_.gateways = {layout, api::read_gateway_registry_path(core::process_env(), *layout)};
    sources_.last_known = &last_known_;
    const std::string dashboard = server_.url();
    const core::EnvLookup env = [dashboard](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "OMBREL_TOVRIN_DASHBOARD_URL") return dashboard;
      return core::process_env()(name);
    };
    sources_.settings = api::read_mcp_settings(env);
    sources_.clock = &clock_;
    sources_.pool = &core::default_blocking_pool();
    engine_.inventory = &sources_;
    engine_.flows = std::make_shared<McpOauthFlowTable>();
    engine_.http = *make_mcp_oauth_http_client();
    engine_.directory = {sources_.gateways.registry_path,
                         api::gateway_token_source(api::read_gateway_tokens(env, api::process_environment_names()))};
    engine_.public_url = "http://127.0.0.1:8080";
    engine_.clock = &clock_;
    engine_.sweep.clock = &clock_;
    engine_.pool = &core::default_blocking_pool();
    engine_.sweep.pool = &core::default_blocking_pool();
  }

  McpOauthStartResult start(std::string gateway, std::string profile, std::string server) {
    return test::run_sync(
        start_mcp_oauth_flow("op-1", StartMcpOauthPayload{std::move(gateway), std::move(profile), std::move(server)},
                             engine_, nullptr));
  }

  std::vector<std::string> oauth_paths() const {
    std::vector<std::string> out;
    for (auto& c : ft::read_calls(fake_.home(), "http")) {
      const std::string path = c["details"]["path"];
      if (path.find("/api/mcp/oauth/") != std::string::npos || path.ends_with("/api/capabilities")) {
        out.push_back(path);
      }
    }
    return out;
  }

  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
  ft::PlatformServer server_;
  tovrin::LastKnownInventory last_known_;
  core::ManualClock clock_;
  McpInventorySources sources_;
  McpOauthEngine engine_;
};

TEST_F(McpOauthStartFleet, OnlyAServerInstalledExactlyThereStarts) {
  for (const auto& [gateway, profile, server] : std::vector<std::array<std::string, 3>>{
           {"local", "work", "web"}, {"local", "nope", "gh"}, {"elsewhere", "work", "gh"}}) {
    SCOPED_TRACE(gateway + "/" + profile + "/" + server);
    auto refused = start(gateway, profile, server);
    ASSERT_FALSE(refused);
    EXPECT_EQ(kMcpOauthErrors.status(refused.error().code), 404);
    EXPECT_EQ(refused.error().message, kMcpOauthNotInstalled);
  }
  EXPECT_TRUE(oauth_paths().empty());

  auto started = start(" local ", "work", "gh");
  ASSERT_TRUE(started) << kMcpOauthErrors.status(started.error().code) << " " << started.error().message;
  EXPECT_EQ(started->callback_mode, "backend");
  EXPECT_EQ(oauth_paths(), (std::vector<std::string>{"/api/capabilities", "/api/mcp/oauth/start"}));
  EXPECT_EQ(engine_.flows->size(), 1u);
}

TEST_F(McpOauthStartFleet, IdsAreTrimmedForTheInventoryOrRefusedBeforeIt) {
  struct Case {
    std::array<std::string, 3> ids;
    std::optional<std::string> refused;  // nothing: started
  };
  const std::vector<Case> cases = {
      {{"Local", "work", "gh"}, "invalid fleet gateway id"},
      {{"local", "WORK", "gh"}, "invalid fleet profile name"},
      {{"local", "work", "Gh"}, "invalid fleet MCP server name"},
      {{"local", "work", " gh\t"}, std::nullopt},
      {{"\tlocal", " work ", "gh "}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ids[0] + "/" + c.ids[1] + "/" + c.ids[2]);
    const std::size_t cli_before = ft::read_calls(fake_.home(), "cli", "call").size();
    const std::size_t oauth_before = oauth_paths().size();
    auto reply = start(c.ids[0], c.ids[1], c.ids[2]);
    if (c.refused) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(kMcpOauthErrors.status(reply.error().code), 400);
      EXPECT_EQ(reply.error().message, *c.refused);
      // Refused before any fan-out: the platform was not asked.
      EXPECT_EQ(ft::read_calls(fake_.home(), "cli", "call").size(), cli_before);
      EXPECT_EQ(oauth_paths().size(), oauth_before);
      continue;
    }
    ASSERT_TRUE(reply) << kMcpOauthErrors.status(reply.error().code) << " " << reply.error().message;
    // The flow and the gateway's calls carry the trimmed ids.
    engine_.flows->locked([&](McpOauthFlowMap& flows) {
      const auto& flow = flows.at(reply->flow_id);
      EXPECT_EQ(flow.scope().gateway_id, "local");
      EXPECT_EQ(flow.scope().profile_name, "work");
      EXPECT_EQ(flow.scope().server_name, "gh");
    });
    const auto calls = ft::read_calls(fake_.home(), "http");
    const auto probe = std::find_if(calls.rbegin(), calls.rend(), [](const Json& c) {
      return c["details"]["path"].get<std::string>().ends_with("/api/capabilities");
    });
    ASSERT_NE(probe, calls.rend());
    EXPECT_EQ((*probe)["details"]["target"], "/api/capabilities?profile=work&server=gh");
  }
}

// A real fan-out never reports an SSH gateway reachable, so its inventory
// is unsupported and the start ends at the installed check.
TEST_F(McpOauthStartFleet, SshGatewayFailsTheInstalledCheck) {
  std::ofstream(fake_.home().registry)
      << Json{{"connections", {{{"id", "box"}, {"kind", "ssh"}, {"url", server_.url()}}}}}.dump();
  auto reply = start("box", "work", "gh");
  ASSERT_FALSE(reply);
  EXPECT_EQ(kMcpOauthErrors.status(reply.error().code), 404);
  EXPECT_EQ(reply.error().message, kMcpOauthNotInstalled);
  EXPECT_TRUE(oauth_paths().empty());
}

}  // namespace
}  // namespace ombrel::mcp
