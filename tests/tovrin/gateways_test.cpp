#include "tovrin/gateways/gateways.hpp"

#include "api/settings/tovrin_settings.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "core/text/text.hpp"
#include "support/layout.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"
#include "http/error_status.hpp"

namespace ombrel::tovrin {
namespace {

TEST(GatewayRegistry, BaseUrlMatchesNode) {
  std::ifstream in(test::source_dir() + "/tests/tovrin/base_url_cases.json");
  ASSERT_TRUE(in);
  auto cases = nlohmann::json::parse(in);
  ASSERT_GT(cases.size(), 10u);
  for (const auto& c : cases) {
    auto input = c["input"].get<std::string>();
    std::optional<std::string> expected;
    if (!c["base"].is_null()) expected = c["base"].get<std::string>();
    EXPECT_EQ(normalize_gateway_base_url(input), expected) << input;
  }
}

struct Expected {
  std::string id;
  std::string label;
  std::optional<std::string> url;
  GatewayKind kind;
};

std::vector<Expected> summary(const GatewayRegistry& r) {
  std::vector<Expected> out;
  for (const auto& g : r.gateways) out.push_back({g.id, g.label, g.url, g.kind});
  return out;
}

bool operator==(const Expected& a, const Expected& b) {
  return a.id == b.id && a.label == b.label && a.url == b.url && a.kind == b.kind;
}

void PrintTo(const Expected& e, std::ostream* os) {
  *os << "{" << e.id << ", " << e.label << ", " << e.url.value_or("-") << ", " << static_cast<int>(e.kind) << "}";
}

TEST(GatewayRegistry, FileTable) {
  const Expected builtin{"local", "This device", std::nullopt, GatewayKind::local};
  const std::string label80(80, 'L');
  struct Case {
    std::string name;
    std::optional<std::string> text;
    std::string primary;
    std::vector<Expected> gateways;
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, "local", {builtin}},
      {"not JSON", "{", "local", {builtin}},
      {"duplicate key", R"({"primary": "a", "primary": "b"})", "local", {builtin}},
      {"wrong type", R"({"connections": {}})", "local", {builtin}},
      {"null label", R"({"connections": [{"id": "a", "kind": "ssh", "label": null}]})", "local", {builtin}},
      {"trailing text", R"({"connections": []} x)", "local", {builtin}},
      {"local third keeps its place",
       R"({"primary": " prod ", "connections": [
           {"id": "prod", "kind": "remote", "url": "http://10.0.0.5:9119/base/?x=1#y", "label": " Prod "},
           {"id": "box", "kind": "ssh", "url": "http://ignored/"},
           {"id": "whatever", "kind": "local", "label": ""},
           {"id": "again", "kind": "local", "label": "second local"}]})",
       "prod",
       {{"prod", "Prod", "http://10.0.0.5:9119/base", GatewayKind::remote},
        {"box", "box", std::nullopt, GatewayKind::ssh},
        {"local", "This device", std::nullopt, GatewayKind::local}}},
      {"drops",
       R"({"primary": "missing", "connections": [
           {"id": "a", "kind": "cloud", "url": "https://u:p@h/"},
           {"id": "b", "kind": "cloud", "url": "ftp://h/"},
           {"id": "c", "kind": "cloud"},
           {"id": "d", "kind": "cloud", "url": null},
           {"id": "e", "kind": "Remote", "url": "http://h/"},
           {"id": "Fx", "kind": "remote", "url": "http://h/"},
           {"id": " g ", "kind": "remote", "url": "http://h/"},
           {"id": "g", "kind": "remote", "url": "http://other/"}]})",
       "local",
       {builtin, {"g", "g", "http://h", GatewayKind::remote}}},
      {"remote named local",
       R"({"connections": [{"id": "local", "kind": "remote", "url": "http://h:1/"}, {"kind": "local"}]})",
       "local",
       {builtin, {"local", "local", "http://h:1", GatewayKind::remote}}},
      {"labels",
       R"({"connections": [{"id": "a", "kind": "ssh", "label": ")" + label80 + R"("},
                          {"id": "b", "kind": "ssh", "label": ")" + label80 + R"(L"},
                          {"id": "c", "kind": "ssh", "label": "   "}]})",
       "local",
       {builtin, {"a", label80, std::nullopt, GatewayKind::ssh}, {"b", "b", std::nullopt, GatewayKind::ssh},
        {"c", "c", std::nullopt, GatewayKind::ssh}}},
      {"array forms", R"(["x", [["s1", "ssh", "S", null], ["s2", "ssh", "T"]]])", "local", {builtin}},
      {"array form record", R"(["s1", [["s1", "ssh", "S", null]]])", "s1",
       {builtin, {"s1", "S", std::nullopt, GatewayKind::ssh}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto registry = gateway_registry_from_text(c.text);
    EXPECT_EQ(registry.primary_gateway_id, c.primary);
    EXPECT_EQ(summary(registry), c.gateways);
  }
}

TEST(GatewayRegistry, FileLocationAndSizeLimit) {
  test::TempDir t;
  test::LayoutEnv env{{"HOME", t.str()}};
  const tovrin::Layout layout = test::layout_of(env);
  const auto path = api::read_gateway_registry_path(test::lookup_of(env), layout);
  EXPECT_EQ(path, t.str() + "/Library/Application Support/Tovrin/connections.json");
  t.write("Library/Application Support/Tovrin/connections.json",
          R"({"connections": [{"id": "box", "kind": "ssh"}]})");
  EXPECT_EQ(load_gateway_registry(path).gateways.size(), 2u);
  EXPECT_EQ(load_gateway_registry(std::nullopt).gateways.size(), 1u) << "no registry: the local gateway alone";

  env["TOVRIN_DESKTOP_USER_DATA_DIR"] = "  " + t.str() + "/desk  ";
  const auto desk = api::read_gateway_registry_path(test::lookup_of(env), layout);
  EXPECT_EQ(desk, t.str() + "/desk/connections.json");
  std::string big = R"({"connections": [{"id": "box", "kind": "ssh"}]})";
  big += std::string(kGatewayRegistryLimit - big.size(), ' ');
  t.write("desk/connections.json", big);
  EXPECT_EQ(load_gateway_registry(desk).gateways.size(), 2u);
  t.write("desk/connections.json", big + " ");
  EXPECT_EQ(load_gateway_registry(desk).gateways.size(), 1u);
}

TEST(GatewayRegistry, LocalDashboardUrl) {
  test::LayoutEnv env;
  EXPECT_EQ(api::read_local_dashboard_url(test::lookup_of(env)), "http://127.0.0.1:9119");
  env["OMBREL_TOVRIN_DASHBOARD_URL"] = "ftp://127.0.0.1/";
  env["TOVRIN_DASHBOARD_URL"] = "http://127.0.0.1:9000/";
  EXPECT_EQ(api::read_local_dashboard_url(test::lookup_of(env)), "http://127.0.0.1:9000");
  env["TOVRIN_DASHBOARD_URL"] = "\xff";
  env["TOVRIN_PROFILE_API_URL"] = " https://x.example/p/ ";
  EXPECT_EQ(api::read_local_dashboard_url(test::lookup_of(env)), "https://x.example/p");
}

TEST(GatewayRegistry, RpcTokenTable) {
  EXPECT_EQ(gateway_rpc_token_variable("prod-1.eu"), "OMBREL_TOVRIN_RPC_TOKEN_PROD_1_EU");
  EXPECT_EQ(gateway_rpc_token_variable("a_B\u00e9"), "OMBREL_TOVRIN_RPC_TOKEN_A_B_");
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string id;
    bool not_local;
    std::optional<std::string> token;
  };
  const std::vector<Case> cases = {
      {"per gateway wins", {{"OMBREL_TOVRIN_RPC_TOKEN_PROD", " p "}, {"OMBREL_TOVRIN_RPC_TOKEN", "all"}}, "prod", true,
       "p"},
      {"blank per gateway ends the search",
       {{"OMBREL_TOVRIN_RPC_TOKEN_PROD", "  "}, {"OMBREL_TOVRIN_RPC_TOKEN", "all"}}, "prod", true, std::nullopt},
      {"shared", {{"OMBREL_TOVRIN_RPC_TOKEN", "all"}}, "prod", true, "all"},
      {"non-UTF-8 passed over", {{"OMBREL_TOVRIN_RPC_TOKEN_PROD", "\xff"}, {"OMBREL_TOVRIN_RPC_TOKEN", "all"}},
       "prod", true, "all"},
      {"session token for local only", {{"TOVRIN_DASHBOARD_SESSION_TOKEN", "s"}}, "local", false, "s"},
      {"session token not for remote", {{"TOVRIN_DASHBOARD_SESSION_TOKEN", "s"}}, "prod", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> names;
    for (const auto& [name, value] : c.env) names.push_back(name);
    const GatewayTokens tokens = api::read_gateway_tokens(test::lookup_of(c.env), names);
    EXPECT_EQ(resolve_gateway_rpc_token(tokens, c.id, c.not_local), c.token);
  }
  const test::LayoutEnv env{{"HOME", "/h"}, {"OMBREL_TOVRIN_RPC_TOKEN_X", "t"}, {"TOVRIN_DASHBOARD_SESSION_TOKEN", "s"}};
  const GatewayTokens kept = api::read_gateway_tokens(
      test::lookup_of(env), {"HOME", "OMBREL_TOVRIN_RPC_TOKEN_X", "TOVRIN_DASHBOARD_SESSION_TOKEN", "UNSET"});
  EXPECT_EQ(kept.values, (std::map<std::string, std::string, std::less<>>{{"OMBREL_TOVRIN_RPC_TOKEN_X", "t"},
                                                                          {"TOVRIN_DASHBOARD_SESSION_TOKEN", "s"}}))
      << "only the token variables are kept";
}

TEST(GatewayRegistry, IdentifierTable) {
  const std::string letters64(64, 'a');
  for (const std::string& ok : std::vector<std::string>{"a", "0-x_y", letters64, " padded\t"}) {
    auto r = validate_fleet_identifier(ok, "gateway id");
    ASSERT_TRUE(r) << ok;
    EXPECT_EQ(*r, std::string(core::trim(ok)));
  }
  for (const std::string& bad : std::vector<std::string>{"", "-a", "_a", "aB", "a.b", "a b", letters64 + "a", "\u00e9"}) {
    auto r = validate_fleet_identifier(bad, "profile name");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(http::common_error_statuses.status(r.error().code), 400);
    EXPECT_EQ(r.error().message, "invalid fleet profile name");
  }
}

}  // namespace
}  // namespace ombrel::tovrin
