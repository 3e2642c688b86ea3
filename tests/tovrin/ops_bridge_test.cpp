#include "tovrin/runners/ops_bridge.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "embedded/scripts.hpp"
#include "support/async.hpp"
#include "support/layout.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::tovrin {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// An agent checkout whose interpreter is a shell script: it records what
// it was given and answers what the test put in P19_OUT / P19_ERR.
class OpsBridgeRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", t_.str()).unset("TOVRIN_AGENT_DIR").unset("TOVRIN_OPS_BRIDGE_PYTHONPATH");
    env_.set("TOVRIN_HOME", "  " + t_.str() + "/.tovrin  ");
    agent_ = t_.path() / ".tovrin/tovrin-agent";
    t_.write(".tovrin/tovrin-agent/tovrin_cli/__init__.py", "");
    t_.write(".tovrin/tovrin-agent/tools/__init__.py", "");
    auto python = t_.write(".tovrin/tovrin-agent/venv/bin/python",
                           "#!/bin/sh\n"
                           "cat > \"$P19_LOG/request\"\n"
                           "{ echo \"argc=$# first=$1\"; pwd; env | grep -E '^(HOME|TOVRIN_HOME|TOVRIN_ROOT|PYTHONPATH)='"
                           " | sort; } > \"$P19_LOG/seen\"\n"
                           "[ -n \"$P19_SLEEP\" ] && sleep \"$P19_SLEEP\"\n"
                           "printf '%s' \"$P19_OUT\"; printf '%s' \"$P19_ERR\" >&2\nexit ${P19_EXIT:-0}\n");
    ::chmod(python.c_str(), 0755);
    env_.set("P19_LOG", t_.str()).unset("P19_SLEEP").unset("P19_ERR").unset("P19_EXIT");
  }
  std::expected<nlohmann::json, OpsBridgeError> call(nlohmann::json request, OpsBridgeOptions options = {}) {
    return test::run_sync(run_ops_bridge(test::layout_from_environment(), std::move(request), options));
  }
  test::TempDir t_;
  test::ScopedEnv env_;
  fs::path agent_;
};

TEST_F(OpsBridgeRunner, ChildGetsRequestEnvironmentAndFolder) {
  env_.set("P19_OUT", R"({"ok": true, "value": {"n": 1}})");
  auto r = call({{"op", "env.catalog"}, {"x", "y"}});
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(*r, nlohmann::json({{"n", 1}}));
  EXPECT_EQ(slurp(t_.path() / "request"), R"({"op":"env.catalog","x":"y"})");
  const std::string home = t_.str();
  EXPECT_EQ(slurp(t_.path() / "seen"), "argc=2 first=-c\n" + fs::canonical(agent_).string() + "\nHOME=" + home +
                                           "\nPYTHONPATH=" + agent_.string() + "\nTOVRIN_HOME=" + home +
                                           "/.tovrin\nTOVRIN_ROOT=" + home + "/.tovrin\n");
}

TEST_F(OpsBridgeRunner, ReplyTable) {
  struct Case {
    std::string name;
    std::string out, err;
    int exit_code;
    bool ok;
    nlohmann::json value;
    std::string message, code;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {"ok without value", R"({"ok": true})", "", 0, true, nullptr, "", "", 0},
      {"ok with exit 1", R"(  {"ok": true, "value": [1]}  )", "", 1, true, {1}, "", "", 0},
      {"ok not exactly true", R"({"ok": 1, "value": 5})", "", 0, false, nullptr, "ops bridge failed", "bridge_error", 502},
      {"refused", R"({"ok": false, "error": "read-only", "code": "refused"})", "", 0, false, nullptr, "read-only",
       "refused", 409},
      {"bad request", R"({"ok": false, "error": "no", "code": "bad_request"})", "", 0, false, nullptr, "no",
       "bad_request", 400},
      {"unsupported", R"({"ok": false, "error": "old", "code": "unsupported"})", "", 0, false, nullptr, "old",
       "unsupported", 501},
      {"connect failed", R"({"ok": false, "error": "x", "code": "connect_failed"})", "", 0, false, nullptr, "x",
       "connect_failed", 409},
      {"other code", R"({"ok": false, "error": 5, "code": "upstream_error"})", "", 0, false, nullptr,
       "ops bridge failed", "upstream_error", 502},
      {"not an object", "[true]", "", 0, false, nullptr, "ops bridge failed", "bridge_error", 502},
      {"empty", "  \n", "Traceback: boom\n", 3, false, nullptr,
       "empty ops bridge output; status=exit status: 3; stderr=Traceback: boom\n", "bridge_error", 502},
      {"two lines", "{\"ok\": true}\n{\"ok\": true}\n", "warn", 0, false, nullptr,
       "failed to decode ops bridge response: trailing characters at line 2 column 1; "
       "stdout={\"ok\": true}\n{\"ok\": true}\n; stderr=warn",
       "bridge_error", 502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env_.set("P19_OUT", c.out).set("P19_ERR", c.err).set("P19_EXIT", std::to_string(c.exit_code));
    auto r = call({{"op", "x"}});
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->dump() : r.error().message);
    if (r) {
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().code, c.code);
      EXPECT_EQ(r.error().status, c.status);
    }
  }
}

TEST_F(OpsBridgeRunner, SuccessValuesAreSanitised) {
  env_.set("P19_OUT", R"({"ok": true, "value": {"api_key": "sk-live-0123456789abcdef0123", "note": "fine"}})");
  auto r = call({{"op", "x"}});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["note"], "fine");
  EXPECT_NE((*r)["api_key"], "sk-live-0123456789abcdef0123");
}

TEST_F(OpsBridgeRunner, SlowChildIsKilled) {
  env_.set("P19_SLEEP", "30").set("P19_OUT", "{}");
  OpsBridgeOptions options;
  options.timeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  auto r = call({{"op", "x"}}, options);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "ops bridge timed out after 60 seconds");
  EXPECT_EQ(r.error().status, 502);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST_F(OpsBridgeRunner, InterpreterRules) {
  // No checkout with both markers and no PYTHONPATH override: nothing starts.
  fs::remove(agent_ / "tools/__init__.py");
  env_.set("P19_OUT", R"({"ok": true})");
  auto none = call({{"op", "x"}});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "no Tovrin Agent source checkout resolved for the ops bridge");
  EXPECT_EQ(none.error().code, "no_bridge");
  EXPECT_EQ(none.error().status, 501);
  EXPECT_FALSE(fs::exists(t_.path() / "request"));

  // An override PYTHONPATH without a checkout still finds the home's venv.
  env_.set("TOVRIN_OPS_BRIDGE_PYTHONPATH", " /opt/src ");
  ASSERT_TRUE(call({{"op", "x"}}));
  EXPECT_NE(slurp(t_.path() / "seen").find("PYTHONPATH=/opt/src\n"), std::string::npos);
  EXPECT_EQ(test::layout_from_environment().ops_bridge_interpreter(), agent_.string() + "/venv/bin/python");

  // No interpreter anywhere: "python3" from PATH, and here there is none.
  fs::remove(agent_ / "venv/bin/python");
  EXPECT_EQ(test::layout_from_environment().ops_bridge_interpreter(), "python3");
  env_.set("PATH", t_.str() + "/empty");
  auto missing = call({{"op", "x"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "failed to spawn Python ops bridge: No such file or directory (os error 2)");
  EXPECT_EQ(missing.error().code, "no_bridge");
  EXPECT_EQ(missing.error().status, 502);

  // TOVRIN_AGENT_DIR is taken unchecked.
  env_.set("TOVRIN_AGENT_DIR", " /nonexistent/agent ");
  EXPECT_EQ(test::layout_from_environment().ops_bridge_dir(), "/nonexistent/agent");
  env_.unset("TOVRIN_OPS_BRIDGE_PYTHONPATH");
  EXPECT_EQ(test::layout_from_environment().ops_bridge_module_path(), "/nonexistent/agent");
}

// The real script on the system interpreter, with no platform modules at all.
class OpsBridgeScriptBare : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("HOME", t_.str()).set("TOVRIN_HOME", t_.str() + "/.tovrin").unset("TOVRIN_AGENT_DIR");
    env_.set("TOVRIN_OPS_BRIDGE_PYTHONPATH", t_.str() + "/no-platform").set("PATH", "/usr/bin:/bin");
    t_.mkdir(".tovrin");
  }
  test::TempDir t_;
  test::ScopedEnv env_;
};

TEST_F(OpsBridgeScriptBare, OpsWithoutThePlatform) {
  struct Case {
    nlohmann::json request;
    bool ok;
    nlohmann::json value;
    std::string message;
    std::uint16_t status;
  };
  const std::vector<Case> cases = {
      {{{"op", "connectors.list"}},
       true,
       {{"available", false}, {"connectors", nlohmann::json::array()}, {"reason", "unsupported_release"}},
       "",
       0},
      {{{"op", "nope"}}, false, nullptr, "unsupported op: 'nope'", 400},
      {{{"x", 1}}, false, nullptr, "unsupported op: None", 400},
      {{{"op", "connectors.connect"}, {"slugs", {"a", " "}}}, false, nullptr,
       "slugs must be a nonempty list of connector names", 400},
      {{{"op", "connectors.connect"}, {"slugs", {"a"}}}, false, nullptr,
       "connectors are not supported by the installed Tovrin Agent", 501},
      {{{"op", "plugin_settings.list"}, {"plugin_ids", "x"}}, false, nullptr, "plugin_ids must be a list", 400},
      {{{"op", "plugin_settings.list"}, {"plugin_ids", {"p", 7}}},
       true,
       {{"plugins", {{"p", nlohmann::json::array()}, {"7", nlohmann::json::array()}}}},
       "",
       0},
      {{{"op", "plugin_settings.save"}, {"plugin_id", "p"}, {"key", "model.name"}, {"value", "x"}}, false, nullptr,
       "key must be a plugin-relative setting key such as \"endpoint\" or \"retry.policy\"", 400},
      {{{"op", "plugin_settings.save"}, {"plugin_id", " "}, {"key", "a"}}, false, nullptr,
       "plugin_id must be safe text", 400},
      {{{"op", "plugin_settings.save"}, {"plugin_id", "p"}, {"key", "endpoint"}, {"value", "x"}}, false, nullptr,
       "'endpoint' is not declared in the plugin config_schema", 400},
      {{{"op", "config.editor.list"}}, false, nullptr,
       "the installed Tovrin Agent does not expose the config schema (tovrin_cli.web_server_config)", 501},
      {{{"op", "config.editor.save"}, {"key", "_x"}}, false, nullptr, "key must be a non-empty config path", 400},
      {{{"op", "env.catalog"}}, false, nullptr,
       "the installed Tovrin Agent does not expose the env catalog (tovrin_cli.config.OPTIONAL_ENV_VARS)", 501},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request.dump());
    auto r = test::run_sync(run_ops_bridge(test::layout_from_environment(), c.request));
    ASSERT_EQ(r.has_value(), c.ok) << (r ? r->dump() : r.error().message);
    if (r) {
      EXPECT_EQ(*r, c.value);
    } else {
      EXPECT_EQ(r.error().message, c.message);
      EXPECT_EQ(r.error().status, c.status);
    }
  }
}

TEST_F(OpsBridgeScriptBare, PluginSchemaFromAScannedManifest) {
  t_.write(".tovrin/plugins/group/weather/plugin.yaml",
           "name: weather\nconfig_schema:\n  endpoint: {type: str, label: Endpoint, default: 'http://x'}\n"
           "  retries: {type: int}\n  mode: {type: str, choices: [fast, slow]}\n  token: {secret: true}\n"
           "  model.bad: {type: str}\n  notamap: 5\n");
  t_.write(".tovrin/config.yaml", "plugins:\n  entries:\n    weather:\n      settings:\n        retries: 3\n");
  auto r = test::run_sync(run_ops_bridge(test::layout_from_environment(), {{"op", "plugin_settings.list"}, {"plugin_ids", {"weather"}}}));
  ASSERT_TRUE(r) << r.error().message;
  const auto& fields = (*r)["plugins"]["weather"];
  ASSERT_EQ(fields.size(), 4u) << fields.dump();
  EXPECT_EQ(fields[0], nlohmann::json({{"key", "endpoint"}, {"type", "string"}, {"label", "Endpoint"},
                                       {"description", ""}, {"required", false}, {"default", "http://x"},
                                       {"value", "http://x"}}));
  EXPECT_EQ(fields[1]["value"], 3);
  EXPECT_EQ(fields[2]["type"], "enum");
  EXPECT_EQ(fields[2]["choices"], nlohmann::json({"fast", "slow"}));
  EXPECT_EQ(fields[3]["env"], "WEATHER_TOKEN");
  EXPECT_EQ(fields[3]["has_value"], false);
  EXPECT_FALSE(fields[3].contains("value"));

  struct Case {
    std::string key;
    nlohmann::json value;
    std::string message;
  };
  for (const auto& c : std::vector<Case>{
           {"token", "x", "'token' is a secret; it is stored in .env, not config.yaml"},
           {"retries", true, "'retries' should be number (got bool)"},
           {"mode", "medium", "'mode' must be one of the declared choices"},
           {"endpoint", 5, "'endpoint' should be string (got int)"},
           {"mode", "fast",
            "the installed Tovrin Agent does not expose the plugin settings writer "
            "(tovrin_cli.plugins_state.save_plugin_setting)"},
       }) {
    auto s = test::run_sync(
        run_ops_bridge(test::layout_from_environment(), {{"op", "plugin_settings.save"}, {"plugin_id", "weather"}, {"key", c.key}, {"value", c.value}}));
    ASSERT_FALSE(s) << c.key;
    EXPECT_EQ(s.error().message, c.message);
  }
}

TEST(OpsBridgeScript, IsEmbedded) {
  auto script = embedded::ops_bridge_script();
  EXPECT_TRUE(script.starts_with("import importlib\n"));
  EXPECT_NE(script.find("\nmain()\n"), std::string_view::npos);
}

}  // namespace
}  // namespace ombrel::tovrin
