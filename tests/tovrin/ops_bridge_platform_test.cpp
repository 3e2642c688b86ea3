// The real ops bridge script, run by the stand-in install's interpreter
// against its platform modules.

#include "tovrin/runners/ops_bridge.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include <yaml-cpp/yaml.h>

#include "platform_env.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"

namespace ombrel::tovrin {
namespace {

namespace ft = test::fake_tovrin;
using Json = nlohmann::json;

Json module_rule(const std::string& id, const std::string& module, Json match, Json effect) {
  match["module"] = module;
  return {{"id", id}, {"surface", "module"}, {"match", std::move(match)}, {"do", std::move(effect)}};
}

Json missing(const std::string& module) {
  return module_rule("missing-" + module, module, {{"event", "import"}}, {{"missing", true}});
}

class OpsBridgePlatform : public ::testing::Test {
 protected:
  OpsBridgePlatform()
      : fake_(Json{{"profiles",
                    {{"work",
                      {{"plugins",
                        {{"weather",
                          {{"manifest",
                            {{"name", "weather"},
                             {"config_schema",
                              {{"endpoint", {{"type", "str"}}},
                               {"mode", {{"type", "str"}, {"enum", {"fast", "slow"}}}},
                               {"key", {{"secret", true}}}}}}}}}}}}}}}}),
        env_(fake_.env()) {}

  std::expected<Json, OpsBridgeError> call(Json request) { return test::run_sync(run_ops_bridge(test::layout_from_environment(), std::move(request))); }
  Json config_yaml() {
    auto yaml = YAML::LoadFile((fake_.home().tovrin_home / "config.yaml").string());
    std::function<Json(const YAML::Node&)> convert = [&](const YAML::Node& n) -> Json {
      if (n.IsMap()) {
        Json o = Json::object();
        for (const auto& kv : n) o[kv.first.as<std::string>()] = convert(kv.second);
        return o;
      }
      if (n.IsSequence()) {
        Json a = Json::array();
        for (const auto& v : n) a.push_back(convert(v));
        return a;
      }
      return n.IsScalar() ? Json(n.Scalar()) : Json(nullptr);
    };
    return convert(yaml);
  }
  ft::FakeTovrin fake_;
  test::PlatformEnv env_;
};

TEST_F(OpsBridgePlatform, ConnectorsByModuleVariant) {
  struct Case {
    std::string name;
    Json rules;
    Json expected;  // the value of connectors.list
  };
  const Json ready = {{"available", true},
                      {"connectors", {{{"slug", "fake-mail"}, {"name", "Fake Mail"}, {"connected", false}}}}};
  const std::vector<Case> cases = {
      {"current layout", Json::array(), ready},
      {"older layout only", Json::array({missing("tools.connectors.tool")}), ready},
      {"neither layout", Json::array({missing("tools.connectors.tool"), missing("tools.connections_tool")}),
       {{"available", false}, {"connectors", Json::array()}, {"reason", "unsupported_release"}}},
      {"switched off",
       Json::array({module_rule("off", "tools.connectors.gateway.config", {{"event", "call"}}, {{"return", false}})}),
       {{"available", false}, {"connectors", Json::array()}, {"reason", "connectors_disabled"}}},
      {"check raises",
       Json::array({module_rule("raise", "tools.connectors.gateway.config", {{"event", "call"}},
                                {{"raise", {{"type", "RuntimeError"}, {"message", "x"}}}})}),
       {{"available", false}, {"connectors", Json::array()}, {"reason", "unsupported_release"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ft::set_rules(fake_.home(), c.rules);
    auto r = call({{"op", "connectors.list"}});
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, c.expected);
  }

  ft::set_rules(fake_.home(), Json::array({module_rule("err", "tools.connectors.tool", {{"event", "call"}},
                                                       {{"return", R"({"error": "token expired"})"}})}));
  auto upstream = call({{"op", "connectors.list"}});
  ASSERT_FALSE(upstream);
  EXPECT_EQ(upstream.error().message, "token expired");
  EXPECT_EQ(upstream.error().code, "upstream_error");

  ft::set_rules(fake_.home(), Json::array({module_rule("text", "tools.connectors.tool", {{"event", "call"}},
                                                       {{"return", "not json"}})}));
  auto non_json = call({{"op", "connectors.list"}});
  ASSERT_FALSE(non_json);
  EXPECT_EQ(non_json.error().message, "installed Tovrin returned a non-JSON connector status: not json");

  ft::clear_rules(fake_.home());
  auto connected = call({{"op", "connectors.connect"}, {"slugs", {" fake-mail "}}, {"reconnect", 1}});
  ASSERT_TRUE(connected) << connected.error().message;
  EXPECT_EQ((*connected)["result"]["action"], "reconnect");
  EXPECT_EQ((*connected)["result"]["connectors"], Json({"fake-mail"}));
}

TEST_F(OpsBridgePlatform, ConfigEditor) {
  auto listed = call({{"op", "config.editor.list"}});
  ASSERT_TRUE(listed) << listed.error().message;
  std::vector<std::string> keys;
  for (const auto& f : (*listed)["fields"]) keys.push_back(f["key"]);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(std::count(keys.begin(), keys.end(), "_internal"), 0);
  EXPECT_EQ((*listed)["categories"].front(), "agent");

  struct Case {
    std::string key;
    Json value;
    std::string message;  // empty: saved
  };
  const std::vector<Case> cases = {
      {"terminal.cwd", "/etc/passwd", "absolute filesystem paths are not writable from Ombrel"},
      {"terminal.cwd", "~/x", "absolute filesystem paths are not writable from Ombrel"},
      {"terminal.cwd", "C:\\x", "absolute filesystem paths are not writable from Ombrel"},
      {"terminal.cwd", 5, "'terminal.cwd' should be a string"},
      {"agent.max_turns", true, "'agent.max_turns' should be a number"},
      {"tools.enabled", "yes", "'tools.enabled' should be a boolean"},
      {"tools.allow", "a", "'tools.allow' should be a list"},
      {"model.provider", "third", "'model.provider' must be one of the declared options"},
      {"nope.key", "x", "'nope.key' is not a declared Tovrin config key"},
      {"", "x", "key must be a non-empty config path"},
      {"agent.max_turns", 12, ""},
      {"model.provider", "other", ""},
      {"terminal.cwd", "relative/dir", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value.dump());
    auto r = call({{"op", "config.editor.save"}, {"key", c.key}, {"value", c.value}});
    if (c.message.empty()) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, Json({{"key", c.key}, {"saved", true}}));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().status, 400);
    }
  }
  auto config = config_yaml();
  EXPECT_EQ(config["agent"]["max_turns"], "12");
  EXPECT_EQ(config["model"]["provider"], "other");
  EXPECT_EQ(config["terminal"]["cwd"], "relative/dir");

  ft::set_rules(fake_.home(), Json::array({module_rule("ro", "tovrin_cli.config", {{"function", "save_config"}},
                                                       {{"raise", {{"type", "PermissionError"}, {"message", "read-only"}}}})}));
  auto refused = call({{"op", "config.editor.save"}, {"key", "agent.max_turns"}, {"value", 3}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "read-only");
  EXPECT_EQ(refused.error().status, 409);
}

TEST_F(OpsBridgePlatform, PluginSettingsAndEnvCatalog) {
  auto listed = call({{"op", "plugin_settings.list"}, {"plugin_ids", {"weather"}}});
  ASSERT_TRUE(listed) << listed.error().message;
  std::map<std::string, Json> fields;
  for (const auto& f : (*listed)["plugins"]["weather"]) fields[f["key"]] = f;
  ASSERT_EQ(fields.size(), 3u) << (*listed).dump();
  EXPECT_EQ(fields["mode"]["type"], "enum");
  EXPECT_EQ(fields["mode"]["choices"], Json({"fast", "slow"}));
  EXPECT_EQ(fields["key"]["env"], "WEATHER_KEY");
  EXPECT_EQ(fields["key"]["has_value"], false);

  auto saved = call({{"op", "plugin_settings.save"}, {"plugin_id", " weather "}, {"key", "mode"}, {"value", "slow"}});
  ASSERT_TRUE(saved) << saved.error().message;
  EXPECT_EQ(*saved, Json({{"plugin_id", "weather"}, {"key", "mode"}, {"saved", true}}));
  EXPECT_EQ(config_yaml()["plugins"]["entries"]["weather"]["settings"]["mode"], "slow");

  auto reserved = call({{"op", "plugin_settings.save"}, {"plugin_id", "weather"}, {"key", "model.name"}, {"value", "x"}});
  ASSERT_FALSE(reserved);
  EXPECT_EQ(reserved.error().status, 400);

  auto catalog = call({{"op", "env.catalog"}});
  ASSERT_TRUE(catalog) << catalog.error().message;
  EXPECT_EQ((*catalog)["categories"], Json({"provider", "tools"}));
  EXPECT_EQ((*catalog)["variables"]["FAKE_SEARCH_ENDPOINT"]["signup_url"], nullptr);
  EXPECT_EQ((*catalog)["variables"]["FAKE_SEARCH_ENDPOINT"]["advanced"], true);
  EXPECT_EQ((*catalog)["variables"]["FAKE_SEARCH_ENDPOINT"]["description"], "Fake search endpoint");

  // The interpreter ran in the checkout with the service's secrets held back.
  auto interp = ft::read_calls(fake_.home(), "interp", "call").back();
  EXPECT_EQ(interp["argv"][1], "-c");
  EXPECT_EQ(interp["cwd"], fake_.home().install.string());
  EXPECT_EQ(interp["env"]["TOVRIN_ROOT"], fake_.home().tovrin_home.string());
  EXPECT_EQ(interp["env"]["PYTHONPATH"], fake_.home().install.string());
}

}  // namespace
}  // namespace ombrel::tovrin
