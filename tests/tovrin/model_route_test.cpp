// Model routes: billing rows of the platform's state.db, the profile's
// config.yaml, the fallback catalogue and the endpoint annotation, read from
// the stand-in's fixtures without changing any platform file.

#include "tovrin/model_route.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/layout.hpp"
#include "support/fake_tovrin.hpp"
#include "support/platform_snapshot.hpp"

namespace fs = std::filesystem;
namespace tovrin = ombrel::tovrin;
using tovrin::ModelRoute;
using ombrel::test::fake_tovrin::FakeTovrin;
using Json = nlohmann::json;

namespace {

// A HOME whose agent root is the fixture's.
struct Platform {
  explicit Platform(const Json& spec) : fake(spec), layout(ombrel::test::layout_for_home(fake.home().home.string())) {}
  std::string home_of(const std::string& profile) const {
    return profile == "default" ? fake.home().tovrin_home.string()
                                : (fake.home().tovrin_home / "profiles" / profile).string();
  }
  FakeTovrin fake;
  tovrin::Layout layout;
};

Json billing_rows() {
  return Json::array({
      {{"id", "s-billing"}, {"billing_provider", " anthropic "}, {"model", " claude-x "}},
      {{"id", "s-url"}, {"billing_provider", nullptr}, {"billing_base_url", "https://OpenRouter.ai/api/v1"}, {"model", "m1"}},
      {{"id", "s-blank"}, {"billing_provider", "  "}, {"billing_base_url", "https://example.com"}, {"model", " "}},
      {{"id", "s-int"}, {"billing_provider", "openai"}, {"model", 5}},
      {{"id", "s-only-provider"}, {"billing_provider", "xai"}},
  });
}

}  // namespace

TEST(ProfileHome, OnlyValidNamesBecomeFolders) {
  const tovrin::Layout layout = ombrel::test::layout_for_home("/home/op");
  EXPECT_EQ(layout.checked_profile_home("kivo"), "/home/op/.tovrin");
  EXPECT_EQ(layout.checked_profile_home("work_2"), "/home/op/.tovrin/profiles/work_2");
  const std::string too_long(65, 'a');
  for (const std::string_view bad : {std::string_view(""), std::string_view("../x"), std::string_view("a/b"),
                                     std::string_view("-x"), std::string_view(".hidden"), std::string_view("Kivo "),
                                     std::string_view(too_long)}) {
    EXPECT_EQ(layout.checked_profile_home(bad), std::nullopt) << bad;
  }
}

TEST(NativeSessionBilling, RowsOfOneDatabase) {
  Platform p(Json{{"profiles", {{"work", {{"state_db", {{"preset", "full"}, {"sessions", billing_rows()}}}}}}}});
  const auto before = ombrel::test::platform_snapshot(p.fake.home().tovrin_home);
  const std::string home = p.home_of("work");
  struct Case {
    std::optional<std::string> id;
    ModelRoute route;
  } cases[] = {
      {"s-billing", {"anthropic", "claude-x"}},
      {"  s-billing\t", {"anthropic", "claude-x"}},
      {"s-url", {"openrouter", "m1"}},
      {"s-blank", {}},  // a blank provider and a base URL that names none
      {"s-int", {}},    // a model that is not text spoils the row
      {"s-only-provider", {"xai", std::nullopt}},
      {"missing", {}},
      {"   ", {}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tovrin::read_native_session_billing(home, c.id), c.route) << c.id.value_or("(none)");
  }
  EXPECT_EQ(ombrel::test::platform_snapshot(p.fake.home().tovrin_home), before);
}

TEST(NativeSessionBilling, DatabasesThatCannotAnswer) {
  const Json row = Json::array({{{"id", "s1"}, {"billing_provider", "anthropic"}, {"model", "m"}}});
  struct Case {
    const char* name;
    Json state_db;
  } cases[] = {
      {"no billing_base_url column", {{"preset", "no_billing_base_url"}, {"sessions", row}}},
      {"no sessions table", {{"preset", "no_sessions_table"}}},
      {"a directory", {{"preset", "directory"}}},
      {"corrupt", {{"preset", "corrupt"}}},
      {"dangling link", {{"preset", "dangling_symlink"}}},
      {"absent", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform p(Json{{"root", {{"state_db", c.state_db}}}});
    const auto before = ombrel::test::platform_snapshot(p.fake.home().tovrin_home);
    EXPECT_EQ(tovrin::read_native_session_billing(p.home_of("default"), "s1"), ModelRoute{});
    EXPECT_EQ(ombrel::test::platform_snapshot(p.fake.home().tovrin_home), before);
  }
  // Through a link to a real database the row is read.
  Platform linked(Json{{"root", {{"state_db", {{"preset", "symlink_to_file"}, {"sessions", row}}}}}});
  EXPECT_EQ(tovrin::read_native_session_billing(linked.home_of("default"), "s1"), (ModelRoute{"anthropic", "m"}));
}

TEST(SessionModelRoute, FieldsChosenIndependently) {
  Platform p(Json{
      {"root",
       {{"config", {{"model", {{"provider", "root-provider"}, {"default", "root-model"}}}}},
        {"state_db", {{"preset", "full"}, {"sessions", Json::array({{{"id", "r1"}, {"billing_provider", "anthropic"}}})}}}}},
      {"profiles",
       {{"work",
         {{"config_text", "model:\n  provider: ' cfg-provider '\n  default: \"cfg-model\"  # pinned\n"},
          {"state_db", {{"preset", "full"}, {"sessions", billing_rows()}}}}},
        {"bare", {{"state_db", false}}}}}});
  const auto before = ombrel::test::platform_snapshot(p.fake.home().tovrin_home);
  struct Case {
    const char* name;
    std::optional<std::string> provider, model;
    const char* profile;
    std::optional<std::string> session;
    ModelRoute route;
  } cases[] = {
      {"configuration only", std::nullopt, std::nullopt, "work", std::nullopt, {"cfg-provider", "cfg-model"}},
      {"billing provider, configured model", std::nullopt, std::nullopt, "work", "s-only-provider", {"xai", "cfg-model"}},
      {"billing beats the given provider", "given", "given-model", "work", "s-only-provider", {"xai", "given-model"}},
      {"billing beats both", " given ", " ", "work", "s-billing", {"anthropic", "claude-x"}},
      {"given values beat the configuration", " given ", " given-model ", "work", "missing", {"given", "given-model"}},
      {"blank given values count as absent", "  ", "", "work", std::nullopt, {"cfg-provider", "cfg-model"}},
      {"kivo reads the agent root", std::nullopt, std::nullopt, "kivo", "r1", {"anthropic", "root-model"}},
      {"the default profile is a folder of its own", std::nullopt, std::nullopt, "default", "r1", {}},
      {"no configuration, no database", "g", std::nullopt, "bare", "s1", {"g", std::nullopt}},
      {"a name that is no identifier reads as nothing", std::nullopt, std::nullopt, "../work", "s-billing", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tovrin::resolve_session_model_route(p.layout, c.provider, c.model, c.profile, c.session, ombrel::core::process_diag_output()), c.route) << c.name;
  }
  EXPECT_EQ(ombrel::test::platform_snapshot(p.fake.home().tovrin_home), before);
  EXPECT_FALSE(fs::exists(p.fake.home().tovrin_home / "profiles" / "bare" / "state.db"));
}

TEST(ProfileModelCatalogue, FallbackFromTheConfiguration) {
  Platform p(Json{{"profiles",
                   {{"full", {{"config", {{"model", {{"provider", "openrouter"}, {"default", "m/large"}}}}}}},
                    {"no-default", {{"config", {{"model", {{"provider", "anthropic"}}}}}}},
                    {"default-only", {{"config", {{"model", {{"default", "m"}}}}}}},
                    {"broken", {{"config_text", "model:\n  provider: zai\n  default: glm-4\n: : [\n"}}}}}});
  const Json full = tovrin::read_profile_model_config(p.layout, "full", "model catalog command timed out", ombrel::core::process_diag_output());
  EXPECT_EQ(full.dump(),
            R"({"error":"model catalog command timed out","models":{"openrouter":["m/large"]},)"
            R"("providers":[{"authenticated":false,"configured":true,"id":"openrouter","label":"openrouter","usable":false}],)"
            R"("source":"fallback-config"})");
  EXPECT_EQ(tovrin::read_profile_model_config(p.layout, "no-default", "e", ombrel::core::process_diag_output())["models"], (Json{{"anthropic", Json::array()}}));
  // Invalid YAML the line scanner can still read.
  EXPECT_EQ(tovrin::read_profile_model_config(p.layout, "broken", "e", ombrel::core::process_diag_output())["models"], (Json{{"zai", {"glm-4"}}}));
  const Json empty = R"({"error":"e","models":{},"providers":[],"source":"unavailable"})"_json;
  EXPECT_EQ(tovrin::read_profile_model_config(p.layout, "default-only", "e", ombrel::core::process_diag_output()), empty);
  EXPECT_EQ(tovrin::read_profile_model_config(p.layout, "missing", "e", ombrel::core::process_diag_output()), empty);
  EXPECT_EQ(tovrin::read_profile_model_config(p.layout, std::nullopt, "e", ombrel::core::process_diag_output()), empty);
}

TEST(ProfileModelRoute, EndpointAnnotation) {
  const Json unchanged = {{"source", "tovrin_cli.inventory"}, {"providers", Json::array()}};
  const auto route = [](const char* endpoint, const char* provider) {
    Json out = {{"source", "tovrin_cli.inventory"}, {"providers", Json::array()}};
    out["route"] = {{"endpoint", endpoint}, {"override", true}, {"provider", provider}};
    return out;
  };
  const auto unavailable = [](std::string_view error) {
    return Json{{"source", "unavailable"}, {"providers", Json::array()}, {"error", error}};
  };
  struct Case {
    const char* name;
    Json profile;
    Json expected;
  } cases[] = {
      {"host alone", {{"config_text", "model:\n  provider: custom\n  base_url: ' https://llm.example.com:8443/v1/chat/// '\n"}},
       route("llm.example.com", "custom")},
      {"IPv6 keeps its brackets", {{"config_text", "model:\n  base_url: http://[::1]:9000/v1\n"}}, route("[::1]", "")},
      {"tagged text", {{"config_text", "model:\n  provider: !!str 42\n  base_url: !!str http://10.0.0.2/\n"}},
       route("10.0.0.2", "42")},
      {"a provider that is no text", {{"config_text", "model:\n  provider: 7\n  base_url: http://h/\n"}}, route("h", "")},
      {"plain words", {{"config_text", "model:\n  base_url: not a url\n"}}, route("configured endpoint (invalid URL)", "")},
      {"no host", {{"config_text", "model:\n  base_url: 'file:///srv/x'\n"}}, route("configured endpoint (invalid URL)", "")},
      {"only slashes and spaces", {{"config_text", "model:\n  base_url: ' /// '\n"}}, unchanged},
      {"a base URL that is no text", {{"config_text", "model:\n  base_url: 8080\n"}}, unchanged},
      {"no model block", {{"config_text", "agent:\n  name: x\n"}}, unchanged},
      {"no config.yaml", Json::object(), unchanged},
      {"invalid YAML", {{"config_text", "model:\n  base_url: http://h\n  - [\n"}}, unavailable(tovrin::kRouteConfigInvalidYaml)},
      {"not UTF-8", {{"config_text", "rewritten below"}}, unavailable(tovrin::kRouteConfigUnreadable)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Platform p(Json{{"profiles", {{"work", c.profile}}}});
    if (std::string(c.name) == "not UTF-8") {
      std::ofstream(p.home_of("work") + "/config.yaml", std::ios::trunc) << "model:\n  base_url: http://h\xff\n";
    }
    Json catalogue = unchanged;
    tovrin::read_profile_model_route(p.layout, catalogue, "work");
    EXPECT_EQ(catalogue, c.expected);
  }
  // A config.yaml that is a folder cannot be read; one that is missing is no route.
  Platform p(Json{{"profiles", {{"work", Json::object()}}}});
  fs::create_directory(p.home_of("work") + "/config.yaml");
  Json catalogue = unchanged;
  tovrin::read_profile_model_route(p.layout, catalogue, "work");
  EXPECT_EQ(catalogue, unavailable(tovrin::kRouteConfigUnreadable));
  catalogue = unchanged;
  tovrin::read_profile_model_route(p.layout, catalogue, "../work");
  EXPECT_EQ(catalogue, unchanged);
}

TEST(RouteIdentifier, ProviderAndModelNames) {
  EXPECT_TRUE(tovrin::is_valid_route_identifier("openrouter/anthropic@v1.2:beta-x_y+z"));
  EXPECT_TRUE(tovrin::is_valid_route_identifier(std::string(128, 'm')));
  for (const std::string& bad : {std::string(), std::string(129, 'm'), std::string("gpt 5"), std::string("a\nb"),
                                std::string("caf\u00e9")}) {
    EXPECT_FALSE(tovrin::is_valid_route_identifier(bad)) << bad;
  }
}
