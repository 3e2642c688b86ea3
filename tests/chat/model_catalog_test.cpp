#include "chat/model_catalog.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <optional>

#include "support/async.hpp"
#include "support/fake_tovrin.hpp"
#include "support/scoped_env.hpp"

namespace ombrel::chat {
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
    return test::run_sync(run_model_catalog_script(std::string("kivo"), timeout));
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
      {interp_rule({{"stdout", "  not json \n"}, {"exit", 0}}), "model catalog command returned invalid JSON: not json"},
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

}  // namespace
}  // namespace ombrel::chat
