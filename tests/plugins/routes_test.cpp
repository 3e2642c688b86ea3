// The plugins page's routes through the router, against the stand-in's
// `tovrin` (found on PATH as the service finds it) and the real ops bridge
// script run by the stand-in's interpreter over plugin folders of its home.

#include "plugins/routes.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "auth/auth_fixture.hpp"
#include "http/routing/route_sets.hpp"
#include "plugins/service.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/scoped_env.hpp"
#include "support/service_context.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace ombrel::plugins {
namespace {

using Json = nlohmann::json;
namespace ft = ombrel::test::fake_tovrin;

constexpr std::string_view kOrigin = "http://localhost:8080";

// Plugin a declares one setting; b declares none.
Json plugin_home_spec() {
  Json a_schema = {{"endpoint", {{"type", "str"}, {"label", "Endpoint"}}}};
  return {{"tovrin_home", true},
          {"root",
           {{"plugins",
             {{"a", {{"manifest", {{"name", "a"}, {"description", "first"}, {"config_schema", a_schema}}}}},
              {"b", {{"manifest", {{"name", "b"}}}}}}}}}};
}

Json cli_rule(const std::string& id, const Json& command, const Json& effect) {
  return {{"id", id}, {"surface", "cli"}, {"match", {{"command", command}}}, {"do", effect}};
}
Json listing_rule(const Json& effect) { return cli_rule("list", {"plugins", "list", "--json"}, effect); }
Json probe_rule(const Json& effect) {
  return cli_rule("probe", {"plugins", "search", "ombrel-structured-probe-no-match", "--json"}, effect);
}
Json module_rule(const std::string& module, const Json& match, const Json& effect) {
  Json m = match;
  m["module"] = module;
  return {{"id", "m-" + module}, {"surface", "module"}, {"match", m}, {"do", effect}};
}

class PluginRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : platform.env()) env.set(name, value);
    http::RouteSets sets{main, open, owner};
    service->register_routes(sets);
  }
  http::Reply send(std::string method, std::string target, std::optional<std::string> body = std::nullopt,
                   bool same_origin = true) {
    http::Request request(std::move(method), std::move(target));
    if (same_origin) request.headers.set("origin", std::string(kOrigin));
    if (body) {
      request.headers.set("content-type", "application/json");
      request.body = *body;
    }
    return ombrel::test::run_sync(main.handle(request));
  }
  Json control() {
    auto reply = send("GET", "/api/plugins/control");
    EXPECT_EQ(reply.status, 200) << reply.buffered_body();
    return Json::parse(reply.buffered_body());
  }
  http::Reply save(const Json& body) { return send("POST", "/api/plugins/control/settings", body.dump()); }
  void rules(const Json& list) { ft::set_rules(platform.home(), list); }
  std::size_t calls(std::string_view surface) { return ft::read_calls(platform.home(), surface, "call").size(); }
  std::size_t bridge_runs() { return ft::read_calls(platform.home(), "interp", "call").size(); }

  test::TempDir auth_dir;
  // The commands' deadlines count on the manual clock: they pass only when a
  // test moves it.
  ombrel::test::TestServiceContext context;
  ft::FakeTovrin platform{plugin_home_spec()};
  ombrel::test::ScopedEnv env;
  std::shared_ptr<PluginsService> service = std::make_shared<PluginsService>(
      context, std::make_shared<const tovrin::Layout>(test::layout_of(platform.env())),
      test::make_state(test::password_config(auth_dir), context.context().clock), tovrin::OpsBridgeOptions{}, 1.0);
  http::Router main, open, owner;
};

Json error_of(const http::Reply& reply) { return Json::parse(reply.buffered_body())["error"]; }

TEST_F(PluginRoutes, ControlListingFromThePlatform) {
  Json reply = control();
  // The record is written in declared order (the parsed value sorts it).
  const std::string raw(send("GET", "/api/plugins/control").buffered_body());
  EXPECT_LT(raw.find("\"schema_version\""), raw.find("\"generated_at\""));
  EXPECT_LT(raw.find("\"generated_at\""), raw.find("\"active_profile\""));
  EXPECT_LT(raw.find("\"features\""), raw.find("\"inventory\":"));
  EXPECT_EQ(reply["schema_version"], "ombrel.plugins.v1");
  EXPECT_EQ(reply["active_profile"], "default");
  EXPECT_EQ(reply["read_only"], true);
  EXPECT_EQ(reply["features"], Json({{"inventory", true},
                                     {"manifest_compatibility", false},
                                     {"capability_registry", false},
                                     {"dependency_graph", false},
                                     {"structured_search", true},
                                     {"structured_doctor", false},
                                     {"structured_pack_preview", false}}));
  EXPECT_EQ(reply["diagnostics"], Json::array());
  ASSERT_EQ(reply["inventory"].size(), 2u) << reply.dump();
  const Json& a = reply["inventory"][0];
  EXPECT_EQ(a["id"], "a");
  EXPECT_EQ(a["profile"], "default");
  EXPECT_EQ(a["revision"], nullptr);
  EXPECT_EQ(a["error"], nullptr);
  EXPECT_EQ(a["description"], "first");
  EXPECT_EQ(a["capabilities"], Json({{"declared", Json::array()}, {"effective", Json::array()},
                                     {"granted", Json::array()}, {"legacy", Json::array()},
                                     {"pending", Json::array()}, {"unsupported", true}}));
  ASSERT_TRUE(a["settings_schema"].is_object()) << a.dump();
  ASSERT_EQ(a["settings_schema"]["fields"].size(), 1u);
  EXPECT_EQ(a["settings_schema"]["fields"][0]["key"], "endpoint");
  EXPECT_EQ(reply["inventory"][1]["id"], "b");
  EXPECT_EQ(reply["inventory"][1]["settings_schema"], nullptr);
  EXPECT_TRUE(raw.find("\"capabilities\":{\"declared\":[]") != std::string::npos) << raw;
}

TEST_F(PluginRoutes, ControlEntriesFromTheInventory) {
  rules(Json::array({listing_rule({{"stdout", Json::array({{{"name", "x"}, {"status", "ENABLED"}, {"source", ""}},
                                                           {{"name", "y"}, {"status", "disabled"}, {"source", "git"}},
                                                           {{"name", "z"}, {"status", ""}, {"version", "2"}},
                                                           {{"name", "w"}, {"status", " enabled"}}})
                                                   .dump()}})}));
  Json inventory = control()["inventory"];
  ASSERT_EQ(inventory.size(), 4u);
  struct Want {
    bool enabled;
    std::string load_state, source, version;
  };
  const Want wants[] = {{true, "enabled_not_probed", "unknown", ""},
                        {false, "not_loaded", "git", ""},
                        {false, "not_loaded", "unknown", "2"},
                        {false, "not_loaded", "unknown", ""}};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(inventory[i]["enabled"], wants[i].enabled);
    EXPECT_EQ(inventory[i]["load_state"], wants[i].load_state);
    EXPECT_EQ(inventory[i]["source"], wants[i].source);
    EXPECT_EQ(inventory[i]["version"], wants[i].version);
  }
}

TEST_F(PluginRoutes, ControlDegradesWithEachSource) {
  struct Case {
    std::string name;
    Json rules;
    bool inventory, structured;
    Json diagnostics;
    std::size_t entries;
    bool bridge_runs;
  };
  const Json broken_bridge = {{"id", "bridge"},
                              {"surface", "interp"},
                              {"match", {{"mode", "c"}}},
                              {"do", {{"stdout", "{\"ok\": false, \"error\": \"broken\"}\n"}}}};
  const std::vector<Case> cases = {
      {"empty inventory", Json::array({listing_rule({{"stdout", "[]"}})}), true, true, Json::array(), 0, false},
      {"probe with an empty result list", Json::array({probe_rule({{"stdout", R"({"results": []})"}})}), true, true,
       Json::array(), 2, true},
      {"probe with an object of results", Json::array({probe_rule({{"stdout", R"({"results": {}})"}})}), true, false,
       Json::array(), 2, true},
      {"probe with an array", Json::array({probe_rule({{"stdout", "[]"}})}), true, false, Json::array(), 2, true},
      {"probe failing", Json::array({probe_rule({{"exit", 2}})}), true, false, Json::array(), 2, true},
      {"inventory failing", Json::array({listing_rule({{"stdout", "[]"}, {"exit", 1}})}), false, true,
       Json::array({"Installed Tovrin plugin inventory is unavailable."}), 0, false},
      {"inventory malformed", Json::array({listing_rule({{"stdout", "{}"}})}), false, true,
       Json::array({"Installed Tovrin returned malformed plugin inventory JSON."}), 0, false},
      {"bridge failing", Json::array({broken_bridge}), true, true,
       Json::array({"plugin settings schema unavailable: broken"}), 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rules(c.rules);
    const std::size_t before = bridge_runs();
    Json reply = control();
    EXPECT_EQ(reply["features"]["inventory"], c.inventory);
    EXPECT_EQ(reply["features"]["structured_search"], c.structured);
    EXPECT_EQ(reply["diagnostics"], c.diagnostics);
    ASSERT_EQ(reply["inventory"].size(), c.entries);
    EXPECT_EQ(bridge_runs() > before, c.bridge_runs);
    for (const auto& entry : reply["inventory"]) {
      if (c.name == "bridge failing") EXPECT_EQ(entry["settings_schema"], nullptr);
    }
  }
}

// The probe's 30 seconds pass on the service's clock while it sleeps; the
// listing goes on without the flag and the child is gone.
TEST_F(PluginRoutes, ProbePastItsDeadline) {
  rules(Json::array({probe_rule({{"sleep", 120}})}));
  auto pending = std::async(std::launch::async, [&] { return send("GET", "/api/plugins/control"); });
  std::optional<Json> probe;
  ASSERT_TRUE(ombrel::test::wait_until([&] {
    for (const auto& call : ft::read_calls(platform.home(), "cli", "call")) {
      if (call["argv"].size() > 2 && call["argv"][2] == "search") probe = call;
    }
    return probe && context.clock().sleeper_count() > 0;
  }));
  context.clock().advance(std::chrono::seconds(30));
  auto reply = pending.get();
  ASSERT_EQ(reply.status, 200);
  Json body = Json::parse(reply.buffered_body());
  EXPECT_EQ(body["features"]["structured_search"], false);
  EXPECT_EQ(body["features"]["inventory"], true);
  EXPECT_EQ(body["diagnostics"], Json::array());
  EXPECT_EQ(body["inventory"].size(), 2u);
  std::ifstream stat("/proc/" + std::to_string((*probe)["pid"].get<int>()) + "/stat");
  std::string line;
  EXPECT_TRUE(!std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z") << line;
}

TEST_F(PluginRoutes, ControlWithoutTheCommand) {
  env.set("PATH", platform.home().home.string() + "/no-bin");
  Json reply = control();
  EXPECT_EQ(reply["features"]["inventory"], false);
  EXPECT_EQ(reply["features"]["structured_search"], false);
  EXPECT_EQ(reply["inventory"], Json::array());
  EXPECT_EQ(reply["diagnostics"], Json::array({"Installed Tovrin plugin inventory is unavailable."}));
}

TEST_F(PluginRoutes, ForeignOriginRefusedBeforeAnyChild) {
  auto listed = send("GET", "/api/plugins/control", std::nullopt, false);
  EXPECT_EQ(listed.status, 403);
  EXPECT_EQ(error_of(listed), "Tovrin admin request requires same-origin Origin or Referer header");
  auto saved = send("POST", "/api/plugins/control/settings",
                    Json({{"plugin_id", "a"}, {"key", "endpoint"}, {"value", "x"}}).dump(), false);
  EXPECT_EQ(saved.status, 403);
  EXPECT_EQ(calls("cli"), 0u);
  EXPECT_EQ(bridge_runs(), 0u);
}

TEST_F(PluginRoutes, SaveRefusedBeforeAnyChild) {
  const std::string id_refused = "plugin_id must be non-empty safe text";
  const std::string key_refused = "key must be a plugin-relative setting key";
  struct Case {
    std::string plugin_id, key, message;
  };
  const Case cases[] = {
      {"   ", "endpoint", id_refused},
      {std::string(121, 'p'), "endpoint", id_refused},
      {"a", "a/b", key_refused},
      {"a", "a\\b", key_refused},
      {"a", std::string(257, 'k'), key_refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    auto reply = save({{"plugin_id", c.plugin_id}, {"key", c.key}, {"value", "x"}});
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(error_of(reply), c.message);
  }
  auto no_value = save({{"plugin_id", "a"}, {"key", "endpoint"}});
  EXPECT_EQ(no_value.status, 422) << no_value.buffered_body();
  EXPECT_EQ(bridge_runs(), 0u);
}

TEST_F(PluginRoutes, SaveThroughTheBridge) {
  auto saved = save({{"plugin_id", " a "}, {"key", "endpoint"}, {"value", "http://y"}});
  ASSERT_EQ(saved.status, 200) << saved.buffered_body();
  const std::string raw(saved.buffered_body());
  EXPECT_EQ(raw, R"({"schema_version":"ombrel.plugins.v1","saved":true,"plugin_id":"a","key":"endpoint"})");
  std::ifstream config(platform.home().tovrin_home / "config.yaml");
  std::string text((std::istreambuf_iterator<char>(config)), {});
  EXPECT_NE(text.find("http://y"), std::string::npos) << text;

  const std::string state = "tovrin_cli.plugins_state";
  struct Case {
    std::string name;
    Json rules;
    Json body;
    std::uint16_t status;
    std::string message;
  };
  const Json endpoint_null = {{"plugin_id", "a"}, {"key", "endpoint"}, {"value", nullptr}};
  const Json endpoint = {{"plugin_id", "a"}, {"key", "endpoint"}, {"value", "v"}};
  const std::vector<Case> cases = {
      {"null forwarded", Json::array(), endpoint_null, 400, "'endpoint' should be string (got NoneType)"},
      {"empty key", Json::array(), {{"plugin_id", "a"}, {"key", ""}, {"value", 1}}, 400,
       "key must be a plugin-relative setting key such as \"endpoint\" or \"retry.policy\""},
      {"refused", Json::array({module_rule(state, {{"function", "save_plugin_setting"}, {"event", "call"}},
                                           {{"raise", {{"type", "PermissionError"}, {"message", "read-only"}}}})}),
       endpoint, 409, "read-only"},
      {"no writer", Json::array({module_rule(state, {{"event", "import"}}, {{"missing", true}})}), endpoint, 501,
       "the installed Tovrin Agent does not expose the plugin settings writer "
       "(tovrin_cli.plugins_state.save_plugin_setting)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rules(c.rules);
    auto reply = save(c.body);
    EXPECT_EQ(reply.status, c.status) << reply.buffered_body();
    EXPECT_EQ(error_of(reply), c.message);
  }
  // Any other failure of the writer leaves the bridge without an answer.
  rules(Json::array({module_rule(state, {{"function", "save_plugin_setting"}, {"event", "call"}},
                                 {{"raise", {{"type", "RuntimeError"}, {"message", "boom"}}}})}));
  auto failed = save(endpoint);
  EXPECT_EQ(failed.status, 502);
  EXPECT_TRUE(error_of(failed).get<std::string>().starts_with("empty ops bridge output; status=")) << error_of(failed);
}

}  // namespace
}  // namespace ombrel::plugins
