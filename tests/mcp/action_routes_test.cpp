// The two command-center mutation routes end to end: a plan made through the
// plan route, then confirmed, cancelled or refused through the action route,
// on a real fan-out over the stand-in with the installation's catalogue.

#include "api/tool_settings/mcp_settings.hpp"
#include "core/runtime/blocking.hpp"
#include "mcp/routes.hpp"

#include "api/settings/tovrin_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

#include "core/env/env.hpp"
#include "http/request.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "tovrin/platform_env.hpp"

namespace ombrel::mcp {
namespace {

namespace ft = test::fake_tovrin;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;

Json manifest(const std::string& name, Json transport) {
  return {{"fields",
           {{"manifest_version", 1}, {"name", name}, {"description", "Server " + name}, {"transport", transport}}}};
}

Json profile_config(const std::string& text) { return {{"config_text", text}, {"state_db", false}}; }

const std::string kConfig = "model: m\nmcp_servers:\n  gh: {command: npx, args: [-y, gh], enabled: false}\n";

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class McpActionRoutes : public ::testing::Test {
 protected:
  McpActionRoutes()
      : fake_(Json{{"optional_mcps",
                    {{"entries",
                      {{"gh", manifest("gh", {{"type", "stdio"}, {"command", "npx"}, {"args", {"-y", "gh"}}})},
                       {"web", manifest("web", {{"type", "http"}, {"url", "https://mcp.example.test/x"}})}}}}},
                   {"root", profile_config(kConfig)},
                   {"profiles", {{"work", profile_config(kConfig)}, {"odd", Json{{"state_db", false}}}}}}),
        env_(fake_.env()),
        server_(fake_.home(), "remote"),
        clock_(std::chrono::system_clock::now()) {
    http::ClientRequest warm;
    warm.url = server_.url() + "/settle";
    (void)http::fetch_blocking(warm, {});
    const Json connections = Json::array({{{"id", "edge"}, {"kind", "remote"}, {"url", server_.url()}}});
    std::ofstream(fake_.home().registry) << Json{{"primary", "local"}, {"connections", connections}}.dump();
    service_ = make_service(core::process_env());
  }

  std::shared_ptr<const McpService> make_service(core::EnvLookup env) {
    const auto layout = test::shared_layout_from_environment();
    McpInventorySources s;
    s.gateways = {layout, api::read_gateway_registry_path(core::process_env(), *layout)};
    s.last_known = &last_known_;
    s.settings = api::read_mcp_settings(env);
    s.clock = &clock_;
    s.pool = &core::default_blocking_pool();
    return std::make_shared<const McpService>(std::move(s));
  }

  http::Reply post(decltype(&create_mcp_plan) route, const Json& body,
                   std::shared_ptr<const McpService> service = nullptr) {
    http::Request request("POST", "/api/mcp/x");
    request.headers.add("content-type", "application/json");
    request.body = body.dump();
    return test::run_sync(route(service ? service : service_, request));
  }

  // A plan for `op` on `server`; its id.
  std::string plan(const std::string& op, const std::string& server, const std::string& gateway = "local",
                   const std::string& profile = "work") {
    const Json doc = Json::array({op, server, gateway, profile});
    const auto reply =
        post(&create_mcp_plan,
             {{"content", doc.dump()}, {"source_kind", "import"}, {"gateway_id", gateway}, {"profile_name", profile}});
    EXPECT_EQ(reply.status, 200) << reply.buffered_body();
    return Json::parse(reply.buffered_body()).value("plan_id", "");
  }

  Json action(const std::string& plan_id, const std::string& op, const std::string& server, bool confirmed = true,
              std::optional<bool> cancelled = std::nullopt, const std::string& gateway = "local",
              const std::string& profile = "work") {
    Json body{{"plan_id", plan_id},   {"gateway_id", gateway},   {"operation", op},
              {"confirmed", confirmed}, {"server_name", server}, {"profile_name", profile}};
    if (cancelled) body["cancelled"] = *cancelled;
    const auto reply = post(&apply_mcp_action, body);
    return {{"status", reply.status}, {"body", Json::parse(reply.buffered_body())}};
  }

  static Json failure(int status, const std::string& message) {
    return {{"status", status}, {"body", {{"error", message}}}};
  }

  fs::path work_config() const { return fake_.home().profiles.at("work") / "config.yaml"; }

  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
  ft::PlatformServer server_;
  tovrin::LastKnownInventory last_known_;
  core::ManualClock clock_;
  std::shared_ptr<const McpService> service_;
};

const std::string kMissing = "MCP confirmation plan is missing, expired, or already used";
const std::string kMismatch = "MCP plan scope does not match the selected gateway and profile";

TEST_F(McpActionRoutes, ConfirmedPlanChangesTheProfileOnce) {
  const auto id = plan("enable", "gh");
  EXPECT_EQ(action(id, "enable", "gh"),
            (Json{{"status", 200},
                  {"body",
                   {{"effective_context", {{"gateway_id", "local"}, {"profile_name", "work"}}},
                    {"operation", "enable"},
                    {"output_truncated", false},
                    {"result", "enabled"},
                    {"schema_version", "ombrel.mcp.command-center.v2"},
                    {"server_name", "gh"}}}}));
  EXPECT_EQ(ft::read_yaml(work_config())["mcp_servers"]["gh"]["enabled"], true);
  EXPECT_EQ(action(id, "enable", "gh"), failure(409, kMissing));

  const auto install = plan("install", "web");
  EXPECT_EQ(action(install, "install", "web")["body"]["result"], "installed");
  EXPECT_EQ(ft::read_yaml(work_config())["mcp_servers"]["web"],
            (Json{{"enabled", true}, {"url", "https://mcp.example.test/x"}}));
  EXPECT_EQ(read_text(fake_.home().tovrin_home / "config.yaml"), kConfig);  // "default" untouched
}

TEST_F(McpActionRoutes, PlanConsumptionTable) {
  // Cancelled wins over confirmed, known or unknown id; the plan is gone.
  auto id = plan("disable", "gh");
  EXPECT_EQ(action(id, "disable", "gh", true, true), failure(409, "MCP action was cancelled; no change was made"));
  EXPECT_EQ(action(id, "disable", "gh"), failure(409, kMissing));
  EXPECT_EQ(action("no-such-plan", "disable", "gh", false, true),
            failure(409, "MCP action was cancelled; no change was made"));

  // Not confirmed: refused, the plan stays.
  id = plan("disable", "gh");
  EXPECT_EQ(action(id, "disable", "gh", false, false), failure(409, kMissing));
  EXPECT_EQ(action(id, "disable", "gh")["status"], 200);

  // Another server or operation: refused and consumed.
  id = plan("enable", "gh");
  EXPECT_EQ(action(id, "enable", "web"), failure(409, kMismatch));
  EXPECT_EQ(action(id, "enable", "gh"), failure(409, kMissing));
  id = plan("enable", "gh");
  EXPECT_EQ(action(id, "disable", "gh"), failure(409, kMismatch));
  EXPECT_EQ(action(id, "enable", "gh"), failure(409, kMissing));

  // Expiry on the injected clock.
  id = plan("enable", "gh");
  clock_.advance(kMcpPlanLife);
  EXPECT_EQ(action(id, "enable", "gh"), failure(409, kMissing));

  // Reauth: in the catalogue 501, outside it 404, both after consumption.
  id = plan("reauth", "gh");
  EXPECT_EQ(action(id, "reauth", "gh"),
            failure(501, "This runtime does not expose a fixed secret-free re-auth operation"));
  EXPECT_EQ(action(id, "reauth", "gh"), failure(409, kMissing));
  id = plan("reauth", "slack");
  EXPECT_EQ(action(id, "reauth", "slack"), failure(404, "MCP server is not in the approved catalog"));

  // A remote gateway: 501 once the plan is consumed.
  id = plan("enable", "gh", "edge");
  EXPECT_EQ(action(id, "enable", "gh", true, std::nullopt, "edge"),
            failure(501, "The managed gateway did not negotiate the v2 fixed-action contract"));
  EXPECT_EQ(action(id, "enable", "gh", true, std::nullopt, "edge"), failure(409, kMissing));
  EXPECT_EQ(action("x", "enable", "gh", true, std::nullopt, "Local"), failure(400, "invalid fleet gateway id"));
  EXPECT_EQ(action("x", "enable", "gh", true, std::nullopt, "local", "nope"),
            failure(400, "MCP command scope is unavailable or does not match"));
}

TEST_F(McpActionRoutes, StaleCatalogueRefusesBeforeTheFileIsRead) {
  // config.yaml is a folder: reading it would answer 501.
  const auto odd = fake_.home().profiles.at("odd");
  fs::create_directories(odd / "config.yaml");
  const auto no_catalogue = make_service([](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "TOVRIN_OPTIONAL_MCPS") return "/nonexistent/optional-mcps";
    return core::process_env()(name);
  });
  const auto make = post(&create_mcp_plan, {{"content", R"(["enable","gh","local","odd"])"},
                                            {"source_kind", "import"},
                                            {"gateway_id", "local"},
                                            {"profile_name", "odd"}},
                         no_catalogue);
  ASSERT_EQ(make.status, 200);
  const auto id = Json::parse(make.buffered_body())["plan_id"].get<std::string>();
  const Json body{{"plan_id", id},    {"gateway_id", "local"}, {"operation", "enable"},
                  {"confirmed", true}, {"server_name", "gh"},  {"profile_name", "odd"}};
  const auto refused = post(&apply_mcp_action, body, no_catalogue);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(Json::parse(refused.buffered_body()),
            (Json{{"error", "A fresh approved MCP catalog is required for mutation"}}));
  EXPECT_FALSE(fs::exists(odd / "config.yaml.lock"));

  // With the catalogue the same profile gets as far as the read.
  const auto id2 = plan("enable", "gh", "local", "odd");
  EXPECT_EQ(action(id2, "enable", "gh", true, std::nullopt, "local", "odd"),
            failure(501, "MCP configuration is unavailable for this profile"));
}

TEST_F(McpActionRoutes, BrokenPlanStoreRefusesBothRoutes) {
  const auto id = plan("enable", "gh");
  try {
    auto section = service_->plans().lock();
    throw std::runtime_error("fault in the middle of an update");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(action(id, "enable", "gh"), failure(503, "MCP plan service unavailable"));
  const auto reply = post(&create_mcp_plan, {{"content", R"(["enable","gh","local","work"])"},
                                             {"source_kind", "import"},
                                             {"gateway_id", "local"},
                                             {"profile_name", "work"}});
  EXPECT_EQ(reply.status, 503);
  EXPECT_EQ(read_text(work_config()), kConfig);
}

}  // namespace
}  // namespace ombrel::mcp
