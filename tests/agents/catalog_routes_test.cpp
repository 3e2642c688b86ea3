#include "agents/catalog_routes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "agents_fixture.hpp"
#include "support/async.hpp"
#include "support/test_paths.hpp"

namespace ombrel::agents::testing {
namespace {

Json catalog_interp_rule(Json effect) {
  return {{"id", "catalog"}, {"surface", "interp"}, {"match", {{"mode", "file"}}}, {"do", std::move(effect)}};
}

Json skill_bridge_rule(Json effect) {
  return {{"id", "bridge"}, {"surface", "interp"}, {"match", {{"mode", "c"}}}, {"do", std::move(effect)}};
}

std::string skill_file(const std::string& name) {
  return "---\nname: " + name + "\ndescription: The " + name + " skill\n---\n";
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> out;
  for (const auto& [key, value] : object.items()) out.push_back(key);
  return out;
}

TEST(CatalogModelRoute, AgentIdsAndTheChildsEnvironment) {
  AgentsServer server;
  const std::string root = server.platform.home().tovrin_home.string();
  auto last_env = [&] { return ft::read_calls(server.platform.home(), "interp", "call").back().value("env", Json()); };
  struct Case {
    std::string query;
    std::optional<std::string> tovrin_home;  // none: the service's own
    std::optional<std::string> profile;
    bool route_check;
  } cases[] = {
      {"", std::nullopt, std::nullopt, false},
      {"?agent_id=kivo", root, std::nullopt, true},
      {"?agent_id=alpha", root + "/profiles/alpha", "alpha", true},
  };
  for (const auto& c : cases) {
    const auto reply = server.call("GET", "/api/models/catalog" + c.query);
    ASSERT_EQ(reply.status, 200) << c.query << " " << reply.body;
    const Json catalog = Json::parse(reply.body);
    std::vector<std::string> keys = keys_of(catalog);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << reply.body;
    EXPECT_EQ(reply.body.substr(0, 10), R"({"models":)") << c.query;
    const Json env = last_env();
    if (c.tovrin_home) {
      EXPECT_EQ(env.value("TOVRIN_HOME", ""), *c.tovrin_home) << c.query;
      EXPECT_EQ(env.value("TOVRIN_ROOT", ""), root) << c.query;
    } else {
      EXPECT_FALSE(env.contains("TOVRIN_ROOT")) << c.query;
    }
    if (c.profile) {
      EXPECT_EQ(env.value("TOVRIN_PROFILE", ""), *c.profile) << c.query;
    } else if (c.tovrin_home) {
      EXPECT_FALSE(env.contains("TOVRIN_PROFILE")) << "removed for the default agent";
    }
    EXPECT_EQ(env.contains("OM_PROFILE_ROUTE_CHECK"), c.route_check) << c.query;
    if (c.route_check) EXPECT_EQ(env["OM_PROFILE_ROUTE_CHECK"], "1");
  }

  // Refused before any child starts.
  const auto runs = ft::read_calls(server.platform.home(), "interp", "call").size();
  for (const char* query : {"?agent_id=../x", "?agent_id=-a", "?agent_id=", "?agent_id=..%2F..%2Fx"}) {
    const auto reply = server.call("GET", std::string("/api/models/catalog") + query);
    EXPECT_EQ(reply.status, 400) << query;
    EXPECT_EQ(reply.body, R"({"error":"Invalid agent profile identifier"})") << query;
  }
  const auto twice = server.call("GET", "/api/models/catalog?agent_id=alpha&agent_id=kivo");
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(twice.body.starts_with("Failed to deserialize query string: ")) << twice.body;
  EXPECT_EQ(ft::read_calls(server.platform.home(), "interp", "call").size(), runs);
}

TEST(CatalogModelRoute, InvalidJsonCarriesTheParsersReason) {
  AgentsServer server;
  ft::set_rules(server.platform.home(),
                Json::array({catalog_interp_rule({{"stdout", "{\"providers\": [1,}\n"}, {"exit", 0}})}));
  const Json catalog = server.ok("GET", "/api/models/catalog?agent_id=alpha");
  EXPECT_EQ(catalog["error"], "model catalog command returned invalid JSON: expected value at line 1 column 18")
      << catalog.dump();
  EXPECT_EQ(catalog["source"], "fallback-config");
}

// Each reply element on a line of its own, as in the golden file.
std::string lines_of(const std::string& body) {
  std::string out;
  for (const auto& entry : Json::parse(body)) {
    out += json::to_text(json::from_value<SlashCommandEntry>(entry).value()) + "\n";
  }
  return out;
}

TEST(CatalogSlashCommands, BuiltInListWithoutSkills) {
  AgentsServer server;
  const auto reply = server.call("GET", "/api/slash-commands");
  ASSERT_EQ(reply.status, 200);
  std::ifstream golden(ombrel::test::source_dir() + "/tests/agents/catalog_slash_commands.golden.json");
  std::stringstream expected;
  expected << golden.rdbuf();
  EXPECT_EQ(lines_of(reply.body), expected.str());
  EXPECT_EQ(Json::parse(reply.body).size(), 104u);
  EXPECT_EQ(reply.body, server.call("GET", "/api/slash-commands").body) << "stable between calls";
}

Json skill_names(const Json& list) {
  Json out = Json::array();
  for (const auto& e : list) {
    if (e["scope"] == "skill") out.push_back(e["name"]);
  }
  return out;
}

class CatalogSkillCommands : public ::testing::Test {
 protected:
  CatalogSkillCommands()
      : server(Json{{"files",
                     {{".tovrin/skills/reset/SKILL.md", skill_file("reset")},
                      {".tovrin/skills/image/SKILL.md", skill_file("image")},
                      {".tovrin/skills/scanned/SKILL.md", skill_file("scanned")},
                      {".tovrin/skills/zeta/SKILL.md", skill_file("zeta")}}}}) {
    auto routes = std::make_shared<AgentRoutes>();
    routes->store = server.store;
    routes->layout = std::make_shared<const tovrin::Layout>(ombrel::test::layout_of(server.env));
    routes->pool = &real_time.context().blocking;
    routes->diag = &real_time.context().diag;
    // The bridge's 5 s become a minute: a loaded machine never meets them.
    routes->skills = std::make_shared<const skills::SkillsService>(real_time, routes->store, routes->layout, 12.0);
    register_owner_set_catalog_routes(owner_set, std::move(routes));
  }
  http::Reply relayed(const std::string& target) {
    http::Request request("GET", target);
    owner_set.prepare(request);
    return ombrel::test::run_sync(owner_set.handle(request));
  }

  AgentsServer server;
  // The bridge runs a real child under a real deadline.
  ombrel::test::TestServiceContext real_time{ombrel::test::TestServiceContext::Time::real};
  http::Router owner_set;
};

TEST_F(CatalogSkillCommands, OwnRouterScansRelayedRouteAsksThePlatform) {
  const Json own = server.ok("GET", "/api/slash-commands");
  EXPECT_EQ(skill_names(own), Json({"scanned", "zeta"})) << "built-in names and aliases win";
  EXPECT_EQ(own.size(), 106u);

  auto summary = [](const std::string& name, const std::string& availability) {
    return Json{{"name", name},      {"description", "Native " + name}, {"category", "c"}, {"source", "local"},
                {"profile", "kivo"}, {"precedence", 1},                 {"availability", availability}};
  };
  const Json summaries = {summary("zeta", "available"),    summary("reset", "available"),
                          summary("image", "available"),   summary("ghost", "unavailable"),
                          summary("twin", "ambiguous"),    summary("alpha-skill", "available"),
                          summary("zeta", "available")};
  ft::set_rules(server.platform.home(),
                Json::array({skill_bridge_rule({{"stdout", summaries.dump()}, {"exit", 0}})}));
  const http::Reply reply = relayed("/api/slash-commands");
  ASSERT_EQ(reply.status, 200) << reply.buffered_body();
  const Json listed = Json::parse(reply.buffered_body());
  // Aliases are not compared here: reset is listed beside new.
  EXPECT_EQ(skill_names(listed), Json({"alpha-skill", "reset", "zeta"}));
  for (const auto& e : listed) {
    if (e["name"] == "reset") EXPECT_EQ(e, Json({{"name", "reset"}, {"aliases", Json::array()}, {"scope", "skill"},
                                                  {"description", "Native reset"}}));
    if (e["name"] == "image") EXPECT_EQ(e["scope"], "passthrough");
  }
  std::vector<std::string> names;
  for (const auto& e : listed) names.push_back(e["name"]);
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(listed.size(), 107u);
}

TEST_F(CatalogSkillCommands, RelayedFailuresPassThrough) {
  ft::set_rules(server.platform.home(), Json::array({skill_bridge_rule({{"stdout", "[]"}, {"exit", 1}})}));
  const http::Reply failed = relayed("/api/slash-commands");
  EXPECT_EQ(failed.status, 503);
  EXPECT_EQ(failed.buffered_body(), R"({"error":"Native skill resolver unavailable"})");

  const http::Reply unknown = relayed("/api/slash-commands?agent_id=nobody");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.buffered_body(), R"({"error":"Selected profile is unavailable"})");

  const http::Reply twice = relayed("/api/slash-commands?agent_id=a&agent_id=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_TRUE(twice.buffered_body().starts_with("Failed to deserialize query string: ")) << twice.buffered_body();
}

}  // namespace
}  // namespace ombrel::agents::testing
