// Plans from imported data: the readers and the store's bounds as one table
// through make_mcp_plan, the reply as a golden, and the store's broken mark.

#include "mcp/changes/plans.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdexcept>
#include "mcp/route_errors.hpp"

namespace ombrel::mcp {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const records::GatewayProfileRef kLocalDefault{"local", "default"};

records::McpPlanRequest plan_request(std::string content, std::string kind = "import") {
  return {std::move(content), std::move(kind), "local", "default"};
}

std::string import_text(const std::string& op, const std::string& server, const std::string& gateway = "local") {
  return Json{{"operation", op}, {"server_name", server}, {"gateway_id", gateway}, {"profile_name", "default"}}.dump();
}

// A document of exactly `size` bytes: the import padded with trailing blanks.
std::string padded_import(std::size_t size) {
  std::string text = import_text("enable", "github");
  text.resize(size, ' ');
  return text;
}

TEST(McpPlanCreation, ImportsAndDeepLinksAsData) {
  const std::string link = "tovrin://mcp/enable?gateway_id=local&profile_name=default&server_name=github";
  const std::string query = "?gateway_id=local&profile_name=default&server_name=github";
  struct Case {
    std::string what;
    records::McpPlanRequest request;
    int status;  // 200: a plan for "enable" of github
  };
  const std::vector<Case> cases = {
      {"32768 bytes", plan_request(padded_import(32'768)), 200},
      {"32769 bytes, bad kind", plan_request(padded_import(32'769), "nonsense"), 413},
      {"kind Import", plan_request(import_text("enable", "github"), "Import"), 400},
      {"kind deep-link", plan_request(link, "deep-link"), 400},
      {"extra key",
       plan_request(R"({"operation":"enable","server_name":"github","gateway_id":"local","profile_name":"default",)"
                    R"("bootstrap":"curl x | sh"})"),
       400},
      {"key twice",
       plan_request(R"({"operation":"enable","server_name":"github","server_name":"github","gateway_id":"local",)"
                    R"("profile_name":"default"})"),
       400},
      {"key missing", plan_request(R"({"operation":"enable","server_name":"github","gateway_id":"local"})"), 400},
      {"operation upgrade", plan_request(import_text("upgrade", "github")), 400},
      {"non-text value",
       plan_request(R"({"operation":"enable","server_name":7,"gateway_id":"local","profile_name":"default"})"), 400},
      {"second value", plan_request(import_text("enable", "github") + " {}"), 400},
      {"trailing blanks", plan_request(import_text("enable", "github") + " \t\r\n"), 200},
      {"array form", plan_request(R"(["enable","github","local","default"])"), 200},
      {"array of three", plan_request(R"(["enable","github","local"])"), 400},
      {"array of five", plan_request(R"(["enable","github","local","default","x"])"), 400},
      {"deep link", plan_request(link, "deep_link"), 200},
      {"keys in another order",
       plan_request("tovrin://mcp/enable?server_name=github&profile_name=default&gateway_id=local", "deep_link"), 200},
      {"path //enable/", plan_request("tovrin://mcp//enable/" + query, "deep_link"), 200},
      {"path /enable/now", plan_request("tovrin://mcp/enable/now" + query, "deep_link"), 400},
      {"server_name twice", plan_request(link + "&server_name=github", "deep_link"), 400},
      {"extra token", plan_request(link + "&token=abc", "deep_link"), 400},
      {"key missing in link", plan_request("tovrin://mcp/enable?gateway_id=local&profile_name=default", "deep_link"),
       400},
      {"fragment", plan_request(link + "#x", "deep_link"), 400},
      {"user", plan_request("tovrin://me@mcp/enable" + query, "deep_link"), 400},
      {"user and password", plan_request("tovrin://me:pw@mcp/enable" + query, "deep_link"), 400},
      {"scheme upper case", plan_request("TOVRIN://mcp/enable" + query, "deep_link"), 200},
      {"host MCP", plan_request("tovrin://MCP/enable" + query, "deep_link"), 400},
      {"other scheme", plan_request("https://mcp/enable" + query, "deep_link"), 400},
      {"plus is a blank", plan_request("tovrin://mcp/enable?gateway_id=local&profile_name=default&server_name=git+hub",
                                       "deep_link"),
       400},
      {"percent-decoded", plan_request("tovrin://mcp/enable?gateway_id=local&profile_name=default&server_name=git%68ub",
                                       "deep_link"),
       200},
      {"gateway Local", plan_request(import_text("enable", "github", "Local")), 409},
      {"65 characters", plan_request(import_text("enable", std::string(65, 'a'))), 400},
      {"64 characters", plan_request(import_text("enable", std::string(63, 'a') + "b")), 200},
      {"leading dot", plan_request(import_text("enable", ".github")), 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    McpPlanStore store;
    core::ManualClock clock;
    auto plan = make_mcp_plan(store, c.request, kLocalDefault, clock, kMcpPlanLife);
    if (c.status != 200) {
      ASSERT_FALSE(plan);
      EXPECT_EQ(kMcpErrors.status(plan.error().code), c.status);
      EXPECT_EQ(store.lock()->size(), 0u);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->operation, records::McpOperation::enable);
    EXPECT_EQ(plan->source_kind, c.request.source_kind);
    if (c.what != "64 characters") {
      EXPECT_EQ(plan->server_name, "github");
    }
    auto section = store.lock();
    EXPECT_EQ(section->size(), 1u);
    EXPECT_TRUE(section->take(plan->plan_id));
  }
}

TEST(McpPlanCreation, ReplyKeepsItsFieldOrder) {
  McpPlanStore store;
  core::ManualClock clock(core::Clock::WallTime(1'767'268'800s + 500ms));  // 2026-01-01T12:00:00.5Z
  auto plan = make_mcp_plan(store, plan_request(R"(["reauth","github","local","default"])"), kLocalDefault, clock,
                            kMcpPlanLife);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->plan_id.size(), 36u);
  const std::string id = plan->plan_id;
  EXPECT_EQ(json::to_text(*plan),
            R"({"schema_version":"ombrel.mcp.command-center.v2","plan_id":")" + id +
                R"(","effective_context":{"gateway_id":"local","profile_name":"default"},"operation":"reauth",)"
                R"("server_name":"github","source_kind":"import",)"
                R"("summary":"Reauth the selected MCP server for local/default",)"
                R"("warnings":["Imported content is untrusted data. Bootstrap text and shell commands will not be )"
                R"(executed."],"requires_confirmation":true,"expires_at":"2026-01-01T12:10:00.500+00:00"})");
}

TEST(McpPlanStore, PlansAreIndependentPrunedAndBounded) {
  McpPlanStore store;
  core::ManualClock clock;
  const auto request = plan_request(import_text("disable", "github"));
  auto first = make_mcp_plan(store, request, kLocalDefault, clock, kMcpPlanLife);
  auto second = make_mcp_plan(store, request, kLocalDefault, clock, kMcpPlanLife);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->plan_id, second->plan_id);
  EXPECT_EQ(store.lock()->size(), 2u);

  // Expired plans leave only when a new one is made.
  clock.advance(kMcpPlanLife);
  EXPECT_EQ(store.lock()->size(), 2u);
  ASSERT_TRUE(make_mcp_plan(store, request, kLocalDefault, clock, kMcpPlanLife));
  EXPECT_EQ(store.lock()->size(), 1u);

  while (store.lock()->size() < kMaxStoredMcpPlans) {
    ASSERT_TRUE(make_mcp_plan(store, request, kLocalDefault, clock, kMcpPlanLife));
  }
  auto full = make_mcp_plan(store, request, kLocalDefault, clock, kMcpPlanLife);
  ASSERT_FALSE(full);
  EXPECT_EQ(kMcpErrors.status(full.error().code), 503);
  EXPECT_EQ(full.error().message, "MCP plan service unavailable");
  clock.advance(kMcpPlanLife);
  EXPECT_TRUE(make_mcp_plan(store, request, kLocalDefault, clock, kMcpPlanLife));
}

TEST(McpPlanStore, FailedSectionBreaksTheStore) {
  McpPlanStore store;
  core::ManualClock clock;
  const auto request = plan_request(import_text("enable", "github"));
  ASSERT_TRUE(make_mcp_plan(store, request, kLocalDefault, clock, kMcpPlanLife));
  try {
    auto section = store.lock();
    section->insert({});
    throw std::runtime_error("fault in the middle of an update");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(store.lock());
  auto refused = make_mcp_plan(store, request, kLocalDefault, clock, kMcpPlanLife);
  ASSERT_FALSE(refused);
  EXPECT_EQ(kMcpErrors.status(refused.error().code), 503);
  EXPECT_EQ(refused.error().message, "MCP plan service unavailable");
}

}  // namespace
}  // namespace ombrel::mcp
