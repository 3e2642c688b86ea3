// The model defaults' pure parts: validation, the effective chain, the
// store's copy, the config.yaml edit read back through the platform's
// loader, what a sync adopts, the scheduler counts and the profile listing.

#include "admin/model_defaults/model_defaults.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "admin/profile_routes.hpp"
#include "admin/route_errors.hpp"
#include "core/time/clock.hpp"
#include "support/coarse_times_file_system.hpp"
#include "support/fake_tovrin.hpp"
#include "support/scoped_file_system.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::admin {
namespace {

using records::ModelDefaultPair;
using records::ModelDefaultsPayload;
using Ordered = nlohmann::ordered_json;
namespace ft = ombrel::test::fake_tovrin;

std::vector<ModelDefaultPair> defaults_chain(int n) {
  std::vector<ModelDefaultPair> out;
  for (int i = 0; i < n; ++i) out.push_back({"p" + std::to_string(i), "m"});
  return out;
}

TEST(ModelDefaultsRules, ValidationReportsTheFirstFailure) {
  struct Case {
    std::string name;
    ModelDefaultsPayload payload;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"padded ids pass", {{" fake ", "\tfake-model "}, std::nullopt, {}}, ""},
      {"every allowed character", {{"a-Z.0/9:_", "m"}, std::nullopt, {}}, ""},
      {"blank primary provider", {{"  ", "m"}, std::nullopt, {}}, "primary provider cannot be empty"},
      {"inner blank", {{"fa ke", "m"}, std::nullopt, {}}, "primary provider contains unsupported characters"},
      {"accented model", {{"p", "modèle"}, std::nullopt, {}}, "primary model contains unsupported characters"},
      {"six fallbacks", {{"p", "m"}, std::nullopt, defaults_chain(6)},
       "at most 5 fallback provider/model options are supported"},
      {"six fallbacks and a bad primary", {{"", "m"}, std::nullopt, defaults_chain(6)},
       "primary provider cannot be empty"},
      {"five fallbacks", {{"p", "m"}, std::nullopt, defaults_chain(5)}, ""},
      {"third fallback without model",
       {{"p", "m"}, std::nullopt, {{"a", "b"}, {"c", "d"}, {"e", " "}}},
       "fallback 3 model cannot be empty"},
      {"legacy fallback checked", {{"p", "m"}, ModelDefaultPair{"x y", "m"}, {}},
       "fallback 1 provider contains unsupported characters"},
      {"legacy fallback ignored beside a chain", {{"p", "m"}, ModelDefaultPair{"x y", "m"}, {{"a", "b"}}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validate_model_defaults(c.payload);
    if (c.error.empty()) {
      EXPECT_TRUE(result) << result.error().message;
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(kAdminErrors.status(result.error().code), 400);
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

TEST(ModelDefaultsRules, EffectiveChainAndTheStoresCopy) {
  EXPECT_EQ(clone_fallback_list({{"p", "m"}, ModelDefaultPair{"f", "g"}, {}}),
            (std::vector<ModelDefaultPair>{{"f", "g"}}));
  EXPECT_EQ(clone_fallback_list({{"p", "m"}, ModelDefaultPair{"f", "g"}, {{"a", "b"}}}),
            (std::vector<ModelDefaultPair>{{"a", "b"}}));
  EXPECT_EQ(clone_model_pair_if_set({}), (ModelDefaultPair{"", ""}));

  records::AppConfig settings;  // the initial settings: the legacy pair only
  auto initial = clone_model_defaults(settings);
  EXPECT_EQ(initial.primary, (ModelDefaultPair{"kimi-coding", "kimi-k2.7-code"}));
  EXPECT_EQ(initial.fallbacks, (std::vector<ModelDefaultPair>{{"openai-codex", "gpt-5.5"}}));
  EXPECT_EQ(initial.fallback, (ModelDefaultPair{"openai-codex", "gpt-5.5"}));

  settings.model_fallback_provider = " ";
  settings.model_fallback_model = "";
  EXPECT_TRUE(clone_model_defaults(settings).fallbacks.empty());
  EXPECT_FALSE(clone_model_defaults(settings).fallback);

  assign_model_defaults(settings, {" p ", "m"}, {{"a", "b"}, {"c", "d"}});
  EXPECT_EQ(settings.model_default_provider, " p ");
  EXPECT_EQ(settings.model_fallback_provider, "a");
  EXPECT_EQ(settings.model_fallback_model, "b");
  EXPECT_EQ(settings.model_fallbacks.size(), 2u);
  assign_model_defaults(settings, {"p", "m"}, {});
  EXPECT_EQ(settings.model_fallback_provider, "");
  EXPECT_EQ(settings.model_fallback_model, "");
}

TEST(ModelDefaultsRules, ConfigEditReadBackByThePlatformsLoader) {
  struct Case {
    std::string name;
    std::string before;
    ModelDefaultPair primary;
    std::vector<ModelDefaultPair> chain;
    std::string after;  // JSON, keys in document order
  };
  const std::vector<Case> cases = {
      {"blank text", " \n\t", {" p ", " m "}, {}, R"({"model":{"provider":"p","default":"m"},"fallback_providers":[]})"},
      {"only comments", "# nothing\n", {"p", "m"}, {}, R"({"model":{"provider":"p","default":"m"},"fallback_providers":[]})"},
      {"model as a scalar keeps its place", "a: 1\nmodel: x\nb: 2\n", {"p", "m"}, {{" f ", " g "}},
       R"({"a":1,"model":{"provider":"p","default":"m"},"b":2,"fallback_providers":[{"provider":"f","model":"g"}]})"},
      {"base_url kept in place, default appended", "model:\n  provider: old\n  base_url: http://h:1/v1\n", {"p", "m"}, {},
       R"({"model":{"provider":"p","base_url":"http://h:1/v1","default":"m"},"fallback_providers":[]})"},
      {"chain mid-document set in place, old items dropped",
       "model: {default: x}\nfallback_providers:\n- {provider: a, model: b}\n- junk\ntoolsets: [web]\n", {"p", "m"},
       {{"c", "d"}},
       R"({"model":{"default":"m","provider":"p"},"fallback_providers":[{"provider":"c","model":"d"}],"toolsets":["web"]})"},
      {"a sequence root", "- a\n- b\n", {"p", "m"}, {}, R"({"model":{"provider":"p","default":"m"},"fallback_providers":[]})"},
      {"ids that look like other types stay strings", "x: 1\n", {"yes", "123"}, {{"on", "1e3"}},
       R"({"x":1,"model":{"provider":"yes","default":"123"},"fallback_providers":[{"provider":"on","model":"1e3"}]})"},
      {"untouched scalars keep their types", "octal: '0o17'\nplain: 0o17\nflag: no\nnothing: ~\n", {"p", "m"}, {},
       R"({"octal":"0o17","plain":"0o17","flag":false,"nothing":null,"model":{"provider":"p","default":"m"},"fallback_providers":[]})"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = edit_config_yaml_model(c.before, c.primary, c.chain);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(ft::read_yaml(dir.write("config.yaml", *text)), Ordered::parse(c.after)) << *text;
  }
  auto bad = edit_config_yaml_model("model: [1,\n", {"p", "m"}, {});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("parse config yaml failed: ")) << bad.error();
  EXPECT_EQ(edit_config_yaml_model("model: x\n", {"p", "m"}, {}).value_or(""),
            "model:\n  provider: p\n  default: m\nfallback_providers: []\n");
}

TEST(ModelDefaultsRules, WhatASyncAdopts) {
  using Chain = std::vector<ModelDefaultPair>;
  EXPECT_FALSE(read_config_model_defaults("model:\n  provider: p\n")) << "no default";
  EXPECT_FALSE(read_config_model_defaults("model: p\n"));
  EXPECT_FALSE(read_config_model_defaults("model:\n  provider: p\n  default: [m]\n"));
  EXPECT_FALSE(read_config_model_defaults("model: {provider: p, default: m\n")) << "not YAML";

  auto read = read_config_model_defaults(
      "model:\n  provider: ' p '\n  default: !!str m\n"
      "fallback_providers:\n- {provider: a}\n- {provider: b, model: 5}\n- {provider: ' c ', model: d, x: 1}\n"
      "- {provider: '', model: e}\n- x\n");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->primary, (ModelDefaultPair{"p", "m"}));
  EXPECT_EQ(read->chain, (Chain{{"c", "d"}}));

  records::AppConfig settings;  // the legacy pair only
  auto same_as_legacy = read_config_model_defaults(
      "model: {provider: kimi-coding, default: kimi-k2.7-code}\n"
      "fallback_providers: [{provider: openai-codex, model: gpt-5.5}]\n");
  ASSERT_TRUE(same_as_legacy);
  EXPECT_FALSE(model_defaults_differ(settings, *same_as_legacy)) << "a legacy-only store is not rewritten";

  auto no_chain = read_config_model_defaults("model: {provider: kimi-coding, default: kimi-k2.7-code}\n");
  ASSERT_TRUE(no_chain);
  EXPECT_TRUE(no_chain->chain.empty());
  EXPECT_TRUE(model_defaults_differ(settings, *no_chain)) << "no fallback_providers empties the stored chain";

  settings.model_default_provider = " kimi-coding";
  EXPECT_TRUE(model_defaults_differ(settings, *same_as_legacy)) << "the stored side is compared untrimmed";
}

TEST(ModelDefaultsRules, SchedulerCounts) {
  struct Case {
    std::string json;
    std::uint64_t total, overrides;
  };
  const std::vector<Case> cases = {
      {R"({"jobs":[{"provider":"p"},{"model":null},{"name":"x"}]})", 3, 1},
      {R"({"jobs":[{"provider":null,"model":""},{"provider":5},"x",{"model":"m","provider":"p"}]})", 4, 2},
      {R"([{"provider":"p"}])", 0, 0},
      {R"({"jobs":{"a":{"provider":"p"}}})", 0, 0},
      {R"({"other":[]})", 0, 0},
      {"not json", 0, 0},
  };
  for (const auto& c : cases) {
    auto counts = count_cron_job_overrides(c.json);
    EXPECT_EQ(counts.total, c.total) << c.json;
    EXPECT_EQ(counts.with_overrides, c.overrides) << c.json;
  }
}

class ProfileListing : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return dir.path() / "home" / ".tovrin"; }
  std::string home() const { return (dir.path() / "home").string(); }
  void profile(const std::string& name, const std::string& config) const {
    std::filesystem::create_directories(root() / "profiles" / name);
    if (!config.empty()) dir.write("home/.tovrin/profiles/" + name + "/config.yaml", config);
  }
  std::vector<records::AdminProfileSummary> list(const std::string& current, AdminFileCache* parsed = nullptr) const {
    return list_profile_dirs_with_default(root().string(), current, home(), parsed);
  }
  static std::vector<std::string> names(const std::vector<records::AdminProfileSummary>& list) {
    std::vector<std::string> out;
    for (const auto& p : list) out.push_back(p.name);
    return out;
  }
  test::TempDir dir;
};

TEST_F(ProfileListing, WhichFoldersAreProfilesAndTheirOrder) {
  EXPECT_EQ(names(list("default")), std::vector<std::string>{"default"}) << "no profiles folder";
  profile("zed", "");
  profile("alpha", "");
  profile("Beta", "");
  profile(".hidden", "");
  profile("default", "");
  profile("  ", "");
  dir.write("home/.tovrin/profiles/plain-file", "x");
  std::filesystem::create_directories(dir.path() / "elsewhere");
  std::filesystem::create_directory_symlink(dir.path() / "elsewhere", root() / "profiles" / "linked");
  std::filesystem::create_directory_symlink(dir.path() / "gone", root() / "profiles" / "dangling");
  const auto listed = list("zed");
  EXPECT_EQ(names(listed), (std::vector<std::string>{".hidden", "Beta", "alpha", "default", "linked", "zed"}));
  for (const auto& p : listed) EXPECT_EQ(p.active, p.name == "zed") << p.name;
  for (const auto& p : list("default")) EXPECT_EQ(p.active, p.name == "default") << p.name;
}

TEST_F(ProfileListing, RoutesEndpointsAndLabels) {
  struct Case {
    std::string name, config;
    std::optional<std::string> provider, model, endpoint;
    bool override_set;
  };
  const std::vector<Case> cases = {
      {"a-url", "model:\n  provider: p\n  default: \"m\"  \n  base_url: https://api.example.com:8443/v1/x\n", "p",
       "m", "api.example.com", true},
      {"b-not-a-url", "model:\n  default: m\n  base_url: not a url\n", std::nullopt, "m",
       "invalid configured endpoint", true},
      {"c-blank", "model:\n  provider: p\n  base_url: '   '\n", "p", std::nullopt, std::nullopt, false},
      {"d-number", "model:\n  provider: p\n  base_url: 8080\n", "p", std::nullopt, std::nullopt, false},
      {"e-not-yaml", "model:\n  provider: p\n  default: m\n  base_url: [http://h\n", "p", "m", std::nullopt, false},
      {"f-no-config", "", std::nullopt, std::nullopt, std::nullopt, false},
      {"g-ipv6", "model:\n  base_url: http://[::1]:9/v1\n", std::nullopt, std::nullopt, "[::1]", true},
  };
  for (const auto& c : cases) profile(c.name, c.config);
  dir.write("home/.tovrin/profiles/a-url/.env", "OPENAI_API_KEY=secret-value\n");
  // Read directly, then parsed and kept, then from what was kept.
  core::ManualClock clock(std::chrono::system_clock::now() + std::chrono::hours(1));
  AdminFileCache parsed(clock);
  for (AdminFileCache* files : {static_cast<AdminFileCache*>(nullptr), &parsed, &parsed}) {
    SCOPED_TRACE(files == nullptr ? "read directly" : "through the cache");
    const auto listed = list("default", files);
    ASSERT_EQ(listed.size(), cases.size() + 1);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto found = std::ranges::find(listed, c.name, &records::AdminProfileSummary::name);
      ASSERT_NE(found, listed.end());
      const auto& p = *found;
      EXPECT_EQ(p.provider, c.provider);
      EXPECT_EQ(p.model, c.model);
      EXPECT_EQ(p.route_endpoint, c.endpoint);
      EXPECT_EQ(p.endpoint_override, c.override_set);
      EXPECT_EQ(p.config_exists, !c.config.empty());
      EXPECT_EQ(p.env_exists, c.name == "a-url");
      EXPECT_EQ(p.home_label, "~/.tovrin/profiles/" + c.name);
      EXPECT_EQ(p.config_path_label, "~/.tovrin/profiles/" + c.name + "/config.yaml");
      EXPECT_EQ(p.env_path_label, "~/.tovrin/profiles/" + c.name + "/.env");
    }
  }
  const auto listed = list("default", &parsed);
  const auto& root_entry = *std::ranges::find(listed, "default", &records::AdminProfileSummary::name);
  EXPECT_EQ(root_entry.home_label, "~/.tovrin");
  EXPECT_FALSE(root_entry.config_exists);
  // Outside the home, paths are shown whole.
  const auto outside = read_profile_model_config_for_admin("default", root().string(), true, "default", "/nowhere");
  EXPECT_EQ(outside.config_path_label, (root() / "config.yaml").string());
}

// The admin views list the profiles at every request: each config.yaml is
// parsed once while it stays the same, and each change shows at the next
// listing.
TEST_F(ProfileListing, EachChangeOfAProfilesConfigShowsAtTheNextListing) {
  using namespace std::chrono_literals;
  constexpr auto kTick = core::Clock::WallTime(std::chrono::seconds(1'800'000'000));
  const auto config = root() / "profiles" / "alpha" / "config.yaml";
  const auto overwrite = [&](const std::string& bytes) {
    std::fstream file(config, std::ios::in | std::ios::out | std::ios::binary);
    file << bytes;
  };
  struct Case {
    const char* name;
    core::Clock::Duration read_after;  // the clock past the file system's tick
    std::function<void(test::CoarseTimesFileSystem&)> change;
    std::optional<std::string> model;
    bool exists;
  };
  const Case cases[] = {
      {"one byte changed in place, in a later tick", 10s,
       [&](test::CoarseTimesFileSystem& files) {
         files.set_tick(kTick + 1s);
         overwrite("model:\n  default: m2");
       },
       "m2", true},
      {"a same-size rewrite within one tick", 500ms, [&](test::CoarseTimesFileSystem&) { overwrite("model:\n  default: m3"); },
       "m3", true},
      {"another file renamed over it", 10s,
       [&](test::CoarseTimesFileSystem&) {
         dir.write("home/.tovrin/profiles/alpha/config.new", "model:\n  default: m4\n");
         std::filesystem::rename(config.parent_path() / "config.new", config);
       },
       "m4", true},
      {"deleted", 10s, [&](test::CoarseTimesFileSystem&) { std::filesystem::remove(config); }, std::nullopt, false},
  };
  const auto alpha = [&](AdminFileCache& parsed) {
    auto listed = list("default", &parsed);
    return *std::ranges::find(listed, "alpha", &records::AdminProfileSummary::name);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    profile("alpha", "model:\n  default: m1\n");
    test::CoarseTimesFileSystem files;
    files.set_tick(kTick);
    test::ScopedFileSystem installed(files);
    core::ManualClock clock(kTick + c.read_after);
    AdminFileCache parsed(clock);
    EXPECT_EQ(alpha(parsed).model, "m1");
    EXPECT_EQ(alpha(parsed).model, "m1");
    EXPECT_EQ(files.opens(config.string()), c.read_after < 2s ? 2 : 1);
    c.change(files);
    const auto after = alpha(parsed);
    EXPECT_EQ(after.model, c.model);
    EXPECT_EQ(after.config_exists, c.exists);
  }
}

}  // namespace
}  // namespace ombrel::admin
