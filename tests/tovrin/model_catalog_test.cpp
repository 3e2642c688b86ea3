#include "tovrin/files/model_catalog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>

#include "core/runtime/blocking.hpp"
#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/layout.hpp"
#include "support/scoped_env.hpp"
#include "http/error_status.hpp"

namespace ombrel::tovrin {
namespace {

using Json = nlohmann::json;
namespace ft = test::fake_tovrin;

Json provider(const Json& catalog, const std::string& id) {
  for (const auto& p : catalog["providers"]) {
    if (p["id"] == id) return p;
  }
  return nullptr;
}

Json module_rule(const std::string& id, Json effect) {
  return {{"id", id},
          {"surface", "module"},
          {"match", {{"module", "tovrin_cli.inventory"}, {"event", "call"}, {"function", "build_models_payload"}}},
          {"do", std::move(effect)}};
}

Json interp_rule(Json effect) {
  return {{"id", "script"}, {"surface", "interp"}, {"match", {{"mode", "file"}}}, {"do", std::move(effect)}};
}

class ModelCatalog : public ::testing::Test {
 protected:
  ModelCatalog() : platform(Json{{"root", {{"config", {{"model", {{"provider", "cfgprov"}, {"default", "cfgmodel"}}}}}}}}) {
    for (const auto& [name, value] : platform.env()) env.set(name, value);
  }
  Json run(std::chrono::steady_clock::duration timeout = kModelCatalogTimeout) {
    return test::run_sync(run_model_catalog_script(core::default_blocking_pool(), ombrel::core::process_diag_output(), test::shared_layout_from_environment(), std::string("kivo"), timeout));
  }
  ft::FakeTovrin platform;
  test::ScopedEnv env;
};

TEST_F(ModelCatalog, InventoryWithRouteVerifiedModels) {
  Json catalog = run();
  EXPECT_EQ(catalog["source"], "tovrin_cli.inventory") << catalog.dump();
  EXPECT_EQ(provider(catalog, "fake"),
            Json({{"id", "fake"}, {"label", "Fake Provider"}, {"authenticated", true}, {"configured", true},
                  {"usable", true}}));
  EXPECT_EQ(catalog["models"]["fake"], Json({"fake-model", "fake-model-2"}));
  EXPECT_EQ(provider(catalog, "openrouter")["aliases"], Json({"or"}));
  EXPECT_EQ(provider(catalog, "openrouter")["usable"], false);
  EXPECT_TRUE(check_model_selection(catalog, "fake", "fake-model"));
  auto refused = check_model_selection(catalog, "openrouter", "vendor/model");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "openrouter/vendor/model is not in the selectable catalog. Refresh the model list and choose an available "
            "model; the current selection was not saved.");
  EXPECT_FALSE(check_model_selection(catalog, "Fake", "fake-model")) << "compared exactly";

  auto calls = ft::read_calls(platform.home(), "interp");
  ASSERT_FALSE(calls.empty());
}

TEST_F(ModelCatalog, EndpointMismatchWarnsAndRefuses) {
  ft::set_rules(platform.home(), Json::array({module_rule("v", {{"variant", "endpoint_mismatch"}})}));
  Json catalog = run();
  EXPECT_EQ(catalog["models"]["fake"], Json::array());
  EXPECT_EQ(provider(catalog, "fake")["usable"], false);
  EXPECT_EQ(provider(catalog, "openai-codex")["warning"],
            "Codex account models cannot be verified on this profile's configured endpoint. Check model.base_url "
            "before selecting a model.");
  auto refused = check_model_selection(catalog, "fake", "fake-model");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "fake/fake-model is unavailable for this agent: Profile effective endpoint is not the provider account "
            "catalog endpoint. An endpoint-scoped model catalog is unavailable; review the route before selecting "
            "this model. The current selection was not sent.");
}

TEST_F(ModelCatalog, CodexAccountModels) {
  ft::PlatformServer server(platform.home(), "local");
  env.set("TOVRIN_FAKE_CODEX_BASE_URL", server.url() + "/codex");
  auto http_rule = [](const std::string& id, int status, std::optional<int> times) {
    Json rule = {{"id", id},
                 {"surface", "http"},
                 {"match", {{"method", "GET"}, {"path", "/codex/models"}}},
                 {"do", {{"status", status}, {"body_json", {{"detail", "no"}}}}}};
    if (times) rule["times"] = *times;
    return rule;
  };
  struct Case {
    const char* what;
    Json http_rules;
    Json models;
    std::optional<std::string> warning;
  } cases[] = {
      {"live names keep their -900k twins", Json::array(), Json({"gpt-5.1-codex", "gpt-5.1-codex-900k"}), std::nullopt},
      {"401 then 200: one refresh", Json::array({http_rule("once", 401, 1)}), Json({"gpt-5.1-codex", "gpt-5.1-codex-900k"}),
       std::nullopt},
      {"401 twice", Json::array({http_rule("always", 401, std::nullopt)}), Json::array(),
       "Reconnect Codex: the saved ChatGPT authorization could not be renewed. Sign in again with the built-in Tovrin "
       "Codex method."},
      {"500", Json::array({http_rule("fail", 500, std::nullopt)}), Json::array(),
       "Could not verify Codex models (HTTP 500). Check provider access or retry shortly."},
  };
  for (const auto& c : cases) {
    Json rules = c.http_rules;
    rules.push_back(module_rule("v", {{"variant", "codex"}}));
    ft::set_rules(platform.home(), rules);
    Json catalog = run();
    EXPECT_EQ(catalog["models"]["openai-codex"], c.models) << c.what << " " << catalog.dump();
    const Json entry = provider(catalog, "openai-codex");
    if (c.warning) {
      EXPECT_EQ(entry["warning"], *c.warning) << c.what;
    } else {
      EXPECT_FALSE(entry.contains("warning")) << c.what;
    }
  }
}

TEST_F(ModelCatalog, NoInventoryRowsMergeTheConfiguredProvider) {
  ft::set_rules(platform.home(), Json::array({module_rule("v", {{"variant", "empty"}})}));
  Json catalog = run();
  EXPECT_EQ(catalog["source"], "tovrin_cli.inventory");
  EXPECT_FALSE(catalog.contains("error"));
  EXPECT_EQ(catalog["providers"], Json::array({{{"id", "cfgprov"},
                                                {"label", "cfgprov"},
                                                {"authenticated", false},
                                                {"configured", true},
                                                {"usable", false}}}));
  EXPECT_EQ(catalog["models"], Json({{"cfgprov", {"cfgmodel"}}}));
  EXPECT_FALSE(check_model_selection(catalog, "cfgprov", "cfgmodel")) << "a merged entry is never usable";
}

TEST_F(ModelCatalog, FailuresGiveTheConfiguredFallback) {
  struct Case {
    Json rule;
    std::string error;
  } cases[] = {
      {module_rule("raise", {{"raise", {{"type", "ValueError"}, {"message", "boom"}}}}),
       "model catalog command exited with exit status: 1: ValueError: boom"},
      {interp_rule({{"stdout", "  not json \n"}, {"exit", 0}}), "model catalog command returned invalid JSON: expected ident at line 1 column 2"},
      {interp_rule({{"stdout", " \n"}, {"exit", 0}}), "model catalog command returned empty stdout"},
      {interp_rule({{"exit", 3}}), "model catalog command exited with exit status: 3"},
  };
  for (const auto& c : cases) {
    ft::set_rules(platform.home(), Json::array({c.rule}));
    Json catalog = run();
    EXPECT_EQ(catalog["error"], c.error) << catalog.dump();
    EXPECT_EQ(catalog["source"], "fallback-config");
    EXPECT_EQ(catalog["models"], Json({{"cfgprov", {"cfgmodel"}}}));
    EXPECT_FALSE(catalog.contains("route"));
  }
  ft::set_rules(platform.home(), Json::array({interp_rule({{"hang", true}})}));
  Json timed_out = run(std::chrono::milliseconds(500));
  EXPECT_EQ(timed_out["error"], "model catalog command timed out");
}

TEST_F(ModelCatalog, ProfileEnvironmentAndSortedKeys) {
  Json root = run();
  // Members in byte order of their keys, whatever the script printed.
  EXPECT_EQ(root.dump().substr(0, 12), R"({"models":{")");
  auto calls = ft::read_calls(platform.home(), "interp", "call");
  ASSERT_FALSE(calls.empty());
  const Json env_of_root = calls.back().value("env", Json::object());
  EXPECT_EQ(env_of_root.value("OM_PROFILE_ROUTE_CHECK", ""), "1");
  EXPECT_EQ(env_of_root.value("TOVRIN_HOME", ""), platform.home().tovrin_home.string());
  EXPECT_FALSE(env_of_root.contains("TOVRIN_PROFILE"));

  // Without a profile nothing of the profile is set and models of other
  // authenticated providers stay unverified.
  ft::set_rules(platform.home(), Json::array({module_rule("v", {{"variant", "endpoint_mismatch"}})}));
  Json bare = test::run_sync(run_model_catalog_script(core::default_blocking_pool(), ombrel::core::process_diag_output(), test::shared_layout_from_environment(), std::nullopt, kModelCatalogTimeout));
  EXPECT_FALSE(ft::read_calls(platform.home(), "interp", "call").back().value("env", Json::object()).contains(
      "OM_PROFILE_ROUTE_CHECK"));
  EXPECT_EQ(provider(bare, "fake")["usable"], true) << bare.dump();
  EXPECT_FALSE(bare.contains("route"));
}

TEST_F(ModelCatalog, NamesThatAreNoAgentIdentifierNeverRun) {
  const auto before = ft::read_calls(platform.home(), "interp", "call").size();
  for (const std::string bad : {"../kivo", "", "a/b", "-x", "x\nTOVRIN_PROFILE=y"}) {
    EXPECT_EQ(test::run_sync(run_model_catalog_script(core::default_blocking_pool(), ombrel::core::process_diag_output(), test::shared_layout_from_environment(), bad, kModelCatalogTimeout)), (Json{{"error", "Invalid agent profile identifier"},
                                                                 {"models", Json::object()},
                                                                 {"providers", Json::array()},
                                                                 {"source", "unavailable"}}))
        << bad;
  }
  EXPECT_EQ(ft::read_calls(platform.home(), "interp", "call").size(), before);
}

TEST_F(ModelCatalog, OddAnswersOutputBoundAndMissingInterpreter) {
  struct Case {
    Json rule;
    std::string error;
  } cases[] = {
      {interp_rule({{"stdout", "[1]\n"}, {"exit", 0}}), "inventory returned no usable providers"},
      {interp_rule({{"signal", "SIGKILL"}}), "model catalog command exited with signal: 9 (SIGKILL)"},
      {interp_rule({{"stderr", {{"b64", "YmFkIP8gYnl0ZQo="}}}, {"exit", 2}}),  // "bad \xff byte"
       "model catalog command exited with exit status: 2: bad \xef\xbf\xbd byte"},
  };
  for (const auto& c : cases) {
    ft::set_rules(platform.home(), Json::array({c.rule}));
    Json catalog = run();
    EXPECT_EQ(catalog["error"], c.error) << catalog.dump();
    EXPECT_EQ(catalog["source"], "fallback-config");
  }
  // Output past 8 MiB is read and dropped, and the reason names the parser's finding, never the output.
  ft::set_rules(platform.home(),
                Json::array({interp_rule({{"stdout", {{"text", "x"}, {"repeat", 9 << 20}, {"newline", false}}},
                                          {"exit", 0}})}));
  Json big = run();
  EXPECT_EQ(big["error"], "model catalog command returned invalid JSON: expected value at line 1 column 1");

  // No interpreter in the install and none on the search path.
  ft::FakeTovrin bare(Json{{"install", "no_interpreter"}});
  test::ScopedEnv bare_env;
  for (const auto& [name, value] : bare.env()) bare_env.set(name, value);
  bare_env.set("PATH", bare.home().home.string());
  EXPECT_EQ(test::run_sync(run_model_catalog_script(core::default_blocking_pool(), ombrel::core::process_diag_output(), test::shared_layout_from_environment(), std::nullopt, kModelCatalogTimeout))["error"],
            "failed to execute model catalog command: No such file or directory (os error 2)");
}

TEST(ModelSelection, UsableRule) {
  const Json inventory = {
      {"source", "tovrin_cli.inventory"},
      {"providers",
       {{{"id", "openrouter"}, {"usable", true}},
        {{"id", "strings"}, {"usable", "true"}},
        {{"id", "twice"}, {"usable", false}},
        {{"id", "twice"}, {"usable", true}},
        {{"id", "warned"}, {"usable", false}, {"warning", "Check the key."}}}},
      {"models",
       {{"openrouter", {"vendor/model"}}, {"strings", {"m"}}, {"twice", {"m"}}, {"warned", {"m"}}}}};
  Json fallback = inventory;
  fallback["source"] = "fallback-config";
  const std::string not_in = " is not in the selectable catalog. Refresh the model list and choose an available "
                             "model; the current selection was not saved.";
  struct Case {
    const Json* catalog;
    std::string provider, model;
    std::optional<std::string> error;  // none: selectable
  } cases[] = {
      {&inventory, "openrouter", "vendor/model", std::nullopt},
      {&inventory, "OpenRouter", "vendor/model", "OpenRouter/vendor/model" + not_in},
      {&inventory, "openrouter", " vendor/model", "openrouter/ vendor/model" + not_in},
      {&inventory, "strings", "m", "strings/m" + not_in},
      {&inventory, "twice", "m", std::nullopt},
      {&inventory, "warned", "m", "warned/m is unavailable for this agent: Check the key. The current selection was not "
                                  "sent."},
      {&fallback, "openrouter", "vendor/model", "openrouter/vendor/model" + not_in},
  };
  for (const auto& c : cases) {
    auto r = check_model_selection(*c.catalog, c.provider, c.model);
    if (!c.error) {
      EXPECT_TRUE(r) << c.provider << "/" << c.model;
    } else {
      ASSERT_FALSE(r) << c.provider << "/" << c.model;
      EXPECT_EQ(http::common_error_statuses.status(r.error().code), 400);
      EXPECT_EQ(r.error().message, *c.error);
    }
  }
}

}  // namespace
}  // namespace ombrel::tovrin
