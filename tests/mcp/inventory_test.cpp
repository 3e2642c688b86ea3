// The MCP inventory's target and its remote side: the context table on
// hand-made fan-outs and one real fan-out, and the two gateway requests
// against the stand-in's platform server in its remote role.

#include "api/tool_settings/mcp_settings.hpp"
#include "core/runtime/blocking.hpp"
#include "mcp/inventory/inventory.hpp"

#include "api/settings/tovrin_settings.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

#include "core/env/env.hpp"
#include "core/text/text.hpp"
#include "mcp/catalogs/remote_catalog.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "tovrin/platform_env.hpp"

namespace ombrel::mcp {
namespace {

namespace ft = test::fake_tovrin;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Code = McpInventoryWarningCode;
using records::GatewayKind;

tovrin::FleetGatewayRow gateway_row(std::string id, GatewayKind kind, bool reachable,
                                    std::vector<std::string> profiles) {
  tovrin::FleetGatewayRow row;
  row.gateway_id = std::move(id);
  row.kind = kind;
  row.reachable = reachable;
  for (auto& name : profiles) {
    records::FleetInventoryProfile p;
    p.profile_name = std::move(name);
    row.profiles.push_back(std::move(p));
  }
  return row;
}

tovrin::FleetSnapshot hand_made_fanout(std::optional<records::GatewayProfileRef> default_context) {
  tovrin::FleetSnapshot s;
  s.gateways = {gateway_row("local", GatewayKind::local, true, {"default", "work"}),
                gateway_row("edge", GatewayKind::remote, true, {"work", "a b"}),
                gateway_row("sky", GatewayKind::cloud, true, {"work"}),
                gateway_row("box", GatewayKind::ssh, true, {"work"}),
                gateway_row("down", GatewayKind::remote, false, {"work"})};
  s.default_context = std::move(default_context);
  return s;
}

TEST(McpEffectiveContext, ResolvesOrNamesTheReason) {
  using Opt = std::optional<std::string>;
  const records::GatewayProfileRef fallback{"edge", "work"};
  struct Case {
    Opt gateway, profile;
    bool with_default;
    std::variant<Code, GatewayKind> expected;
  };
  const std::vector<Case> cases = {
      {"local", std::nullopt, true, Code::incomplete_scope},
      {std::nullopt, "work", true, Code::incomplete_scope},
      {std::nullopt, std::nullopt, true, GatewayKind::remote},
      {std::nullopt, std::nullopt, false, Code::no_effective_context},
      {"LOCAL", "work", true, Code::unknown_gateway},
      {"", "work", true, Code::unknown_gateway},
      {"down", "work", true, Code::unreachable_gateway},
      {"local", "Work", true, Code::unknown_profile},
      {"local", "work", true, GatewayKind::local},
      {"sky", "work", true, GatewayKind::cloud},
      {"box", "work", true, GatewayKind::ssh},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gateway.value_or("<none>") + "/" + c.profile.value_or("<none>"));
    const auto fanout = hand_made_fanout(c.with_default ? std::optional(fallback) : std::nullopt);
    auto r = resolve_mcp_effective_context(fanout, c.gateway, c.profile);
    if (const auto* code = std::get_if<Code>(&c.expected)) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *code);
      continue;
    }
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind, std::get<GatewayKind>(c.expected));
    if (!c.gateway) EXPECT_EQ(r->ref(), fallback);
  }
}

std::string catalog_document_of_size(std::size_t size) {
  const Json entry = {{"name", "files"}, {"description", "Reads files"}, {"transport", "stdio"}, {"command", "npx"}};
  std::string doc = Json{{"entries", {entry}}, {"pad", ""}}.dump();
  doc.insert(doc.size() - 2, size - doc.size(), 'p');
  return doc;
}

Json http_rule(const std::string& id, const std::string& path, Json reply) {
  return {{"id", id}, {"surface", "http"}, {"match", {{"path", path}}}, {"do", std::move(reply)}};
}

class RemoteMcpInventory : public ::testing::Test {
 protected:
  RemoteMcpInventory() : env_(fake_.env()), server_(fake_.home(), "remote") {
    // The server reloads its rules on a request; one alone settles them.
    http::ClientRequest warm;
    warm.url = server_.url() + "/settle";
    (void)http::fetch_blocking(warm, {});
  }

  void register_gateways(const std::string& edge_url) {
    const Json connections = Json::array({{{"id", "edge"}, {"kind", "remote"}, {"url", edge_url}},
                                          {{"id", "box"}, {"kind", "ssh"}, {"url", server_.url() + "/box/"}}});
    std::ofstream(fake_.home().registry) << Json{{"primary", "edge"}, {"connections", connections}}.dump();
  }

  McpInventorySources sources(std::chrono::milliseconds limit = kGatewayRequestLimit) {
    const auto layout = test::shared_layout_from_environment();
    McpInventorySources s;
    s.gateways = {layout, api::read_gateway_registry_path(core::process_env(), *layout)};
    s.last_known = &last_known_;
    s.settings = api::read_mcp_settings(core::process_env());
    s.clock = &clock_;
    s.pool = &core::default_blocking_pool();
    s.gateway_request_limit = limit;
    return s;
  }

  McpInventoryReply inventory_of(const std::string& gateway, const std::string& profile,
                                 std::chrono::milliseconds limit = kGatewayRequestLimit) {
    const auto s = sources(limit);
    return test::run_sync(build_mcp_inventory_for(s, hand_made_fanout(std::nullopt), gateway, profile)).reply;
  }

  std::vector<Json> calls_under(const std::string& prefix) {
    std::vector<Json> out;
    for (auto& c : ft::read_calls(fake_.home(), "http")) {
      if (c["details"]["path"].get<std::string>().starts_with(prefix)) out.push_back(c["details"]);
    }
    return out;
  }

  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
  ft::PlatformServer server_;
  tovrin::LastKnownInventory last_known_;
  core::ManualClock clock_;
};

TEST_F(RemoteMcpInventory, GatewayAnswersAndTheirReplies) {
  const Json health_ok = {{"status", 200}, {"body_json", {{"version", "0.21.0"}}}};
  struct Case {
    const char* name;
    Json health;
    Json catalog;  // null: never asked for
    std::chrono::milliseconds limit;
    std::optional<Code> code;
  };
  const std::vector<Case> cases = {
      {"health 404", {{"status", 404}, {"body", "{}"}}, nullptr, kGatewayRequestLimit, Code::unsupported_runtime},
      {"health without a version", {{"status", 200}, {"body", "{}"}}, nullptr, kGatewayRequestLimit,
       Code::malformed_catalog},
      {"health in the array form", {{"status", 200}, {"body", R"(["0.21.0"])"}}, {{"status", 200}, {"body", "{}"}},
       kGatewayRequestLimit, std::nullopt},
      {"health below the runtime gate", {{"status", 200}, {"body_json", {{"version", "0.20.4"}}}},
       {{"status", 200}, {"body", "{}"}}, kGatewayRequestLimit, Code::unsupported_runtime},
      {"health redirected", {{"redirect", "/edge/api/elsewhere"}}, nullptr, kGatewayRequestLimit,
       Code::unsupported_runtime},
      {"health head after the limit", {{"head_delay", 3}, {"status", 200}, {"body", "{}"}}, nullptr, 500ms,
       Code::unsupported_runtime},
      {"catalogue still arriving at the limit", health_ok,
       {{"status", 200}, {"body", std::string(40, ' ') + "{}"}, {"trickle", {{"bytes", 1}, {"interval", 0.25}}}},
       1500ms, Code::malformed_catalog},
      {"catalogue 500", health_ok, {{"status", 500}, {"body", "{}"}}, kGatewayRequestLimit, Code::unsupported_runtime},
      {"catalogue at the bound", health_ok, {{"status", 200}, {"body", catalog_document_of_size(262'144)}},
       kGatewayRequestLimit, std::nullopt},
      {"catalogue over the bound", health_ok, {{"status", 200}, {"body", catalog_document_of_size(262'145)}},
       kGatewayRequestLimit, Code::oversized_catalog},
      {"unannounced catalogue at the bound", health_ok,
       {{"status", 200}, {"no_length", true}, {"body", catalog_document_of_size(262'144)}}, kGatewayRequestLimit,
       std::nullopt},
      {"unannounced catalogue over the bound", health_ok,
       {{"status", 200}, {"no_length", true}, {"body", catalog_document_of_size(262'145)}}, kGatewayRequestLimit,
       Code::oversized_catalog},
      {"chunked catalogue over the bound", health_ok,
       {{"status", 200}, {"chunked", 65536}, {"body", catalog_document_of_size(262'145)}}, kGatewayRequestLimit,
       Code::oversized_catalog},
  };
  register_gateways(server_.url() + "/edge///");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json rules = Json::array({http_rule("health", "/edge/api/health", c.health)});
    if (!c.catalog.is_null()) rules.push_back(http_rule("catalog", "/edge/api/mcp/catalog", c.catalog));
    ft::set_rules(fake_.home(), rules);
    const std::size_t before = calls_under("/edge/").size();
    const auto reply = inventory_of("edge", "a b", c.limit);
    EXPECT_EQ(reply.effective_context, (records::GatewayProfileRef{"edge", "a b"}));
    if (c.code) {
      ASSERT_TRUE(reply.warning);
      EXPECT_EQ(reply.warning->code, *c.code);
      EXPECT_EQ(reply.warning->message, standard_message(*c.code));
    } else {
      ASSERT_FALSE(reply.warning) << reply.warning->message;
      EXPECT_EQ(reply.source.kind, records::kMcpRemoteCatalogKind);
      EXPECT_FALSE(reply.stale);
    }
    // Health first, then the catalogue only when the health passed; a
    // redirect is never followed.
    const auto calls = calls_under("/edge/");
    ASSERT_GE(calls.size(), before + 1);
    EXPECT_EQ(calls[before]["target"], "/edge/api/health");
    EXPECT_EQ(calls.size() - before, c.catalog.is_null() ? 1u : 2u);
  }
  const auto last = calls_under("/edge/").back();
  EXPECT_EQ(last["target"], "/edge/api/mcp/catalog?profile=a+b");
  for (const auto& call : calls_under("/edge/")) {
    for (const auto& [name, value] : call["headers"].get<std::vector<std::pair<std::string, std::string>>>()) {
      EXPECT_NE(core::ascii_lower(name), "authorization");
    }
  }
}

TEST_F(RemoteMcpInventory, SshAndUnregisteredGatewaysAreNotAsked) {
  register_gateways(server_.url() + "/edge/");
  for (const char* gateway : {"box", "sky"}) {
    SCOPED_TRACE(gateway);
    const auto reply = inventory_of(gateway, "work");
    ASSERT_TRUE(reply.warning);
    EXPECT_EQ(reply.warning->code, Code::unsupported_runtime);
    EXPECT_EQ(reply.effective_context, (records::GatewayProfileRef{gateway, "work"}));
  }
  EXPECT_TRUE(calls_under("/box/").empty());
}

TEST_F(RemoteMcpInventory, RealFanOutSelectsTheTarget) {
  register_gateways(server_.url() + "/edge/");
  ft::set_rules(fake_.home(), Json::array({http_rule("status", "/edge/api/status", {{"status", 503}, {"body", "{}"}})}));
  const auto s = sources();
  const auto incomplete = test::run_sync(build_mcp_inventory(s, "edge", std::nullopt)).reply;
  ASSERT_TRUE(incomplete.warning);
  EXPECT_EQ(incomplete.warning->code, Code::incomplete_scope);
  const auto down = test::run_sync(build_mcp_inventory(s, "edge", "work")).reply;
  ASSERT_TRUE(down.warning);
  EXPECT_EQ(down.warning->code, Code::unreachable_gateway);
  EXPECT_EQ(down.effective_context, incomplete.effective_context);
  EXPECT_TRUE(calls_under("/edge/api/health").empty());
}

}  // namespace
}  // namespace ombrel::mcp
