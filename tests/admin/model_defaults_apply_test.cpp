// The file side of pushing the model defaults out: one profile's rewrite with
// its verification and rollback, the checks before it, and the scheduler's
// chain in the root config.yaml with the per-job outcomes.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "admin/model_defaults/model_defaults_apply.hpp"
#include "tovrin/files/config_file.hpp"
#include "support/fake_tovrin.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::admin {
namespace {

namespace fs = std::filesystem;
using records::ModelDefaultPair;
using records::ModelDefaultsApplyItem;

std::string slurp_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<fs::path> backups_beside(const fs::path& config) {
  std::vector<fs::path> out;
  if (!fs::exists(config.parent_path())) return out;
  for (const auto& e : fs::directory_iterator(config.parent_path())) {
    if (e.path().filename().string().starts_with("config.yaml.bak-om-model-defaults-")) out.push_back(e.path());
  }
  return out;
}

const AppliedDefaults kDefaults{{"fake", "fake-model"}, {{"fake", "fake-model-2"}}, false};

std::string applied_text() {
  return *tovrin::render_profile_model_route("", kDefaults.primary, kDefaults.chain);
}

class ProfileApply : public ::testing::Test {
 protected:
  fs::path config() const { return dir.path() / "profiles" / "alpha" / "config.yaml"; }
  ApplyProfile profile(std::optional<std::string> provider = {}, std::optional<std::string> model = {}) const {
    return {"alpha", "~/.tovrin/profiles/alpha/config.yaml", std::move(provider), std::move(model), config()};
  }
  ModelDefaultsApplyItem apply(tovrin::ConfigReader verify = {}) const {
    return write_profile_defaults(profile(), kDefaults, {dir.str(), core::real_clock(), core::file_system(), std::move(verify)});
  }
  void put(const std::string& text) const { dir.write("profiles/alpha/config.yaml", text); }

  test::TempDir dir;
};

TEST_F(ProfileApply, WrittenVerifiedAndReadByThePlatform) {
  // A missing file is created, without a backup.
  ModelDefaultsApplyItem item = apply();
  EXPECT_EQ(item.status, "changed");
  EXPECT_EQ(item.message, "Profile config updated.");
  EXPECT_EQ(item.after_provider, "fake");
  EXPECT_EQ(item.after_model, "fake-model");
  EXPECT_EQ(item.backup_path, std::nullopt);
  EXPECT_TRUE(backups_beside(config()).empty());

  // An existing file keeps its other keys and gets a backup.
  put("agent:\n  max_turns: 7\nmodel:\n  provider: other\n  default: m\n  base_url: http://127.0.0.1:9/v1\n");
  item = apply();
  EXPECT_EQ(item.status, "changed") << item.message;
  ASSERT_EQ(backups_beside(config()).size(), 1u);
  EXPECT_EQ(item.backup_path, "~/profiles/alpha/" + backups_beside(config())[0].filename().string());
  const auto read = test::fake_tovrin::read_yaml(config());
  EXPECT_EQ(read["agent"]["max_turns"], 7);
  EXPECT_EQ(read["model"]["provider"], "fake");
  EXPECT_EQ(read["model"]["default"], "fake-model");
  EXPECT_EQ(read["model"]["base_url"], "http://127.0.0.1:9/v1");
  EXPECT_EQ(read["fallback_providers"], nlohmann::ordered_json::parse(R"([{"provider":"fake","model":"fake-model-2"}])"));

  // The same again is already applied, even with override, and backs up
  // nothing more.
  const std::string before = slurp_file(config());
  item = write_profile_defaults(profile("fake", "fake-model"), {kDefaults.primary, kDefaults.chain, true},
                                {dir.str(), core::real_clock(), core::file_system()});
  EXPECT_EQ(item.status, "skipped");
  EXPECT_EQ(item.message, "Already using the configured primary and fallback defaults.");
  EXPECT_EQ(item.after_provider, "fake");
  EXPECT_EQ(slurp_file(config()), before);
  EXPECT_EQ(backups_beside(config()).size(), 1u);
}

TEST_F(ProfileApply, AlreadyAppliedComparesValuesNotText) {
  // Quoted strings and another key order inside model are the same values.
  put("fallback_providers:\n- model: \"fake-model-2\"\n  provider: fake\nmodel:\n  default: 'fake-model'\n"
      "  provider: fake\n");
  const ModelDefaultsApplyItem item = apply();
  EXPECT_EQ(item.status, "skipped") << item.message;
  EXPECT_EQ(item.message, "Already using the configured primary and fallback defaults.");
}

TEST_F(ProfileApply, ReadAndRewriteFailuresLeaveTheFile) {
  struct Case {
    const char* name;
    std::string text;
    bool as_folder;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"not yaml", "model: [unclosed\n", false, "parse config yaml failed: "},
      {"not UTF-8", "model:\n  provider: \xff\n", false, "read config failed: "},
      {"a folder", "", true, "read config failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config().parent_path());
    if (c.as_folder) {
      fs::create_directories(config());
    } else {
      put(c.text);
    }
    const ModelDefaultsApplyItem item = apply();
    EXPECT_EQ(item.status, "failed");
    EXPECT_TRUE(item.message.starts_with(c.want_prefix)) << item.message;
    EXPECT_EQ(item.after_provider, std::nullopt);
    EXPECT_EQ(item.backup_path, std::nullopt);
    if (!c.as_folder) EXPECT_EQ(slurp_file(config()), c.text);
    EXPECT_TRUE(backups_beside(config()).empty());
  }
}

TEST_F(ProfileApply, AFileThatDoesNotVerifyIsRolledBack) {
  // Another writer's base_url lands between the write and the verification.
  const tovrin::ConfigReader changed_base_url = [](const fs::path&) -> core::Result<std::string> {
    return applied_text() + "model_base: x\n";
  };
  const tovrin::ConfigReader other_endpoint = [](const fs::path&) -> core::Result<std::string> {
    return std::string("model:\n  provider: fake\n  default: fake-model\n  base_url: http://127.0.0.1:9/x\n"
                       "fallback_providers:\n- provider: fake\n  model: fake-model-2\n");
  };
  const tovrin::ConfigReader unreadable = [](const fs::path&) -> core::Result<std::string> {
    return core::fail("gone");
  };
  struct Case {
    const char* name;
    std::optional<std::string> previous;
    tovrin::ConfigReader read;
    std::string want;
  };
  const std::string t0 = "model:\n  provider: other\n  default: m\n";
  const std::string mismatch = "Verification failed: profile model route or fallback chain differs";
  const std::vector<Case> cases = {
      {"endpoint changed, previous file", t0, other_endpoint, mismatch + "; previous config restored (backup retained)"},
      {"endpoint changed, no file before", std::nullopt, other_endpoint,
       mismatch + "; previous config restored (backup retained)"},
      {"unreadable", t0, unreadable, "verify config failed: gone; previous config restored (backup retained)"},
      {"an extra key is fine", t0, changed_base_url, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "profiles");
    if (c.previous) {
      put(*c.previous);
      fs::permissions(config(), fs::perms(0640));
    }
    const ModelDefaultsApplyItem item = apply(c.read);
    if (c.want.empty()) {
      EXPECT_EQ(item.status, "changed") << item.message;
      continue;
    }
    EXPECT_EQ(item.status, "failed");
    EXPECT_EQ(item.message, c.want);
    EXPECT_EQ(item.backup_path, std::nullopt);
    EXPECT_EQ(item.after_provider, std::nullopt);
    if (c.previous) {
      EXPECT_EQ(slurp_file(config()), *c.previous);
      EXPECT_EQ(fs::status(config()).permissions(), fs::perms(0640)) << "the mode is kept";
      EXPECT_FALSE(fs::exists(config().parent_path() / "config.yaml.rollback.tmp"));
      EXPECT_EQ(backups_beside(config()).size(), 1u) << "the backup stays";
    } else {
      EXPECT_FALSE(fs::exists(config()));
    }
  }
}

nlohmann::json catalogue_of(const std::vector<ModelDefaultPair>& usable) {
  nlohmann::json out{{"source", "tovrin_cli.inventory"}, {"providers", nlohmann::json::array()}, {"models", {}}};
  for (const auto& pair : usable) {
    out["providers"].push_back({{"id", pair.provider}, {"usable", true}});
    out["models"][pair.provider].push_back(pair.model);
  }
  return out;
}

TEST(ProfileApplyChecks, RouteChecksComeBeforeTheOverride) {
  const auto full = catalogue_of({{"fake", "fake-model"}, {"fake", "fake-model-2"}});
  const auto no_fallback = catalogue_of({{"fake", "fake-model"}});
  auto substitute = full;
  substitute["source"] = "config";
  struct Case {
    const char* name;
    nlohmann::json catalog;
    std::optional<std::string> provider, model;
    bool override_existing;
    std::string want;  // empty: may be written
  };
  const std::string not_in_fallback =
      "Profile route not verified: fake/fake-model-2 is not in the selectable catalog. Refresh the model list and "
      "choose an available model; the current selection was not saved.";
  const std::string kept = "Existing profile model override preserved; choose Override existing to replace it.";
  const std::vector<Case> cases = {
      {"no override", full, std::nullopt, std::nullopt, false, ""},
      {"blank provider and model", full, "  ", "", false, ""},
      {"override kept", full, "other", std::nullopt, false, kept},
      {"model alone is an override", full, std::nullopt, "m", false, kept},
      {"override replaced", full, "other", "m", true, ""},
      {"a fallback not usable wins over the override", no_fallback, "other", "m", false, not_in_fallback},
      {"a substitute catalogue accepts nothing", substitute, std::nullopt, std::nullopt, true,
       "Profile route not verified: fake/fake-model is not in the selectable catalog. Refresh the model list and "
       "choose an available model; the current selection was not saved."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ApplyProfile profile{"alpha", "label", c.provider, c.model, "/nonexistent/config.yaml"};
    const auto item =
        check_profile_defaults(c.catalog, profile, {kDefaults.primary, kDefaults.chain, c.override_existing});
    if (c.want.empty()) {
      EXPECT_FALSE(item.has_value()) << item->message;
      continue;
    }
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->status, "skipped");
    EXPECT_EQ(item->message, c.want);
    EXPECT_EQ(item->before_provider, c.provider);
    EXPECT_EQ(item->after_provider, c.provider);
    EXPECT_EQ(item->after_model, c.model);
  }
}

TEST(ProfileApplyChecks, OutcomeCountsAndRouteHelpers) {
  std::vector<ModelDefaultsApplyItem> items(5);
  items[0].status = "changed";
  items[1].status = "skipped";
  items[2].status = "skipped";
  items[3].status = "failed";
  items[4].status = "Changed";
  const auto summary = count_apply_outcomes(items);
  EXPECT_EQ(summary.changed, 1u);
  EXPECT_EQ(summary.skipped, 2u);
  EXPECT_EQ(summary.failed, 1u);

  EXPECT_TRUE(same_model_route("", "model: {}\n"));
  EXPECT_TRUE(same_model_route("model:\n  base_url: http://a/\n", "model: {base_url: 'http://a/'}\n"));
  EXPECT_FALSE(same_model_route("model:\n  base_url: http://a/\n", "model:\n  base_url: http://a\n"));
  EXPECT_FALSE(same_model_route("model:\n  base_url: http://a\n", "model: [\n"));

  EXPECT_EQ(format_fallback_chain({}), "(none)");
  EXPECT_EQ(format_fallback_chain({{"a", "x"}, {"b", "y/z"}}), "a/x -> b/y/z");

  auto entry = json::read_strict_yaml("provider: ' OpenAI '\nmodel: GPT\nbase_url: 'HTTP://H/v1//'\n");
  ASSERT_TRUE(entry);
  EXPECT_EQ(read_yaml_model_route(**entry), (YamlModelRoute{"openai", "gpt", "http://h/v1"}));
  for (const char* bad : {"provider: ''\nmodel: m\n", "provider: p\n", "provider: 3\nmodel: m\n", "[p, m]\n"}) {
    EXPECT_EQ(read_yaml_model_route(**json::read_strict_yaml(bad)), std::nullopt) << bad;
  }
}

// The scheduler's chain merged into a root mapping, read back as JSON.
nlohmann::ordered_json merged(const std::string& text, const AppliedDefaults& defaults) {
  auto doc = json::read_strict_yaml(text.empty() ? "{}" : text);
  EXPECT_TRUE(doc);
  json::YamlValue root = **doc;
  merge_scheduler_chain(root, defaults);
  auto out = json::write_yaml(root);
  EXPECT_TRUE(out) << out.error();
  test::TempDir dir;
  return test::fake_tovrin::read_yaml(dir.write("config.yaml", *out));
}

TEST(SchedulerChain, MergeTable) {
  using OJ = nlohmann::ordered_json;
  struct Case {
    const char* name;
    std::string text;
    AppliedDefaults defaults;
    std::string want;  // the whole document as JSON
  };
  const std::vector<Case> cases = {
      {"case and blanks repeat a route", "", {{"p", "m"}, {{"a", "x"}, {" A ", "X "}}, false},
       R"({"fallback_providers":[{"provider":"a","model":"x"}]})"},
      {"an entry with base_url stays after the new ones; one without is replaced keeping its keys",
       "fallback_providers:\n- {provider: a, model: x, base_url: 'http://h/'}\n- {provider: A, model: x, timeout: 5}\n"
       "- {provider: c, model: z}\n- just text\nfallback_model: old\nother: 1\n",
       {{"p", "m"}, {{"a", "x"}}, false},
       R"({"other":1,"fallback_model":"old","fallback_providers":[{"provider":"a","model":"x","timeout":5},)"
       R"({"provider":"a","model":"x","base_url":"http://h/"},{"provider":"c","model":"z"},"just text"]})"},
      {"override with an empty chain", "fallback_model: old\nfallback_providers:\n- {provider: c, model: z}\nk: v\n",
       {{"p", "m"}, {}, true}, R"({"k":"v","fallback_providers":[]})"},
      {"a single mapping is a one-entry list", "fallback_providers: {provider: c, model: z}\n",
       {{"p", "m"}, {{"a", "x"}}, false},
       R"({"fallback_providers":[{"provider":"a","model":"x"},{"provider":"c","model":"z"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(merged(c.text, c.defaults), OJ::parse(c.want));
  }
}

class CronChainFiles : public ::testing::Test {
 protected:
  fs::path config() const { return dir.path() / "config.yaml"; }
  void jobs(const std::string& text) const { dir.write("cron/jobs.json", text); }
  std::expected<CronChainOutcome, std::string> apply(const AppliedDefaults& d = kDefaults) const {
    return apply_chain_to_root_config(dir.path(), d, dir.str(), core::real_clock(), core::file_system());
  }
  test::TempDir dir;
};

TEST_F(CronChainFiles, RootStepFailuresTouchNothing) {
  struct Case {
    const char* name;
    std::optional<std::string> jobs_text;
    std::optional<std::string> config_text;
    std::string want_prefix;
  };
  const std::vector<Case> cases = {
      {"no jobs.json", std::nullopt, "k: v\n", "read jobs.json failed: "},
      {"jobs.json not JSON", "{", "k: v\n", "parse jobs.json failed: "},
      {"a bare array", "[]", "k: v\n", "jobs.json missing jobs array"},
      {"jobs not an array", R"({"jobs":{}})", "k: v\n", "jobs.json missing jobs array"},
      {"comments only", R"({"jobs":[]})", "# nothing here\n", "config yaml root must be a mapping"},
      {"a list", R"({"jobs":[]})", "- a\n", "config yaml root must be a mapping"},
      {"not yaml", R"({"jobs":[]})", "k: [\n", "parse config yaml failed: "},
      {"jobs.json over 16 MiB", std::string((std::size_t{16} << 20) + 1, ' '), "k: v\n",
       "read jobs.json failed: file too large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path() / "cron");
    if (c.jobs_text) jobs(*c.jobs_text);
    dir.write("config.yaml", *c.config_text);
    auto out = apply();
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with(c.want_prefix)) << out.error();
    EXPECT_EQ(slurp_file(config()), *c.config_text);
    EXPECT_TRUE(backups_beside(config()).empty());
  }
  const auto item = cron_root_failure("x");
  EXPECT_EQ(item.id, "jobs.json");
  EXPECT_EQ(item.label, "~/.tovrin/cron/jobs.json");
  EXPECT_EQ(item.status, "failed");
}

TEST_F(CronChainFiles, CreatedThenUnchanged) {
  jobs(R"({"jobs":[]})");
  auto first = apply();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->changed);
  EXPECT_EQ(first->backup_path, std::nullopt);
  EXPECT_EQ(test::fake_tovrin::read_yaml(config()),
            nlohmann::ordered_json::parse(R"({"fallback_providers":[{"provider":"fake","model":"fake-model-2"}]})"));
  const std::string text = slurp_file(config());
  auto second = apply();
  ASSERT_TRUE(second) << second.error();
  EXPECT_FALSE(second->changed);
  EXPECT_EQ(slurp_file(config()), text);
  EXPECT_TRUE(backups_beside(config()).empty());
  // A real change backs the file up.
  auto third = apply({kDefaults.primary, {{"fake", "fake-model"}}, true});
  ASSERT_TRUE(third) << third.error();
  EXPECT_TRUE(third->changed);
  ASSERT_EQ(backups_beside(config()).size(), 1u);
  EXPECT_EQ(third->backup_path, "~/" + backups_beside(config())[0].filename().string());
}

TEST(SchedulerChain, JobItems) {
  const nlohmann::json jobs = nlohmann::json::parse(R"([
    {"id": "s", "name": "script", "no_agent": true, "provider": "p"},
    {"id": "i", "provider": "  "},
    {"id": "e", "name": "explicit", "model": "m"},
    7,
    {"name": "nameless"}
  ])");
  const AppliedDefaults defaults{{"p", "m"}, {{"a", "x"}, {"b", "y"}}, true};
  struct Case {
    bool changed;
    std::vector<std::string> statuses;
    std::vector<std::string> messages;
  };
  const std::vector<Case> cases = {
      {true,
       {"skipped", "changed", "changed", "failed", "changed"},
       {"Script-only cron job (no_agent=true) does not use an LLM fallback.",
        "Cron fallback chain updated; this job keeps its scheduler-resolved inherited primary and can fall back to "
        "a/x -> b/y.",
        "Cron fallback chain reset; explicit primary preserved and a/x -> b/y is now the scheduler fallback chain.",
        "Cron job entry is not a JSON object.",
        "Cron fallback chain updated; this job keeps its scheduler-resolved inherited primary and can fall back to "
        "a/x -> b/y."}},
      {false,
       {"skipped", "skipped", "skipped", "failed", "skipped"},
       {"Script-only cron job (no_agent=true) does not use an LLM fallback.",
        "No explicit cron primary; this job keeps its scheduler-resolved inherited primary, and a/x -> b/y is already "
        "the first fallback.",
        "Explicit primary preserved; the configured fallback chain is already the scheduler fallback chain.",
        "Cron job entry is not a JSON object.",
        "No explicit cron primary; this job keeps its scheduler-resolved inherited primary, and a/x -> b/y is already "
        "the first fallback."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.changed);
    CronChainOutcome outcome{jobs, c.changed, c.changed ? std::optional<std::string>("~/b") : std::nullopt};
    const auto items = cron_job_items(outcome, defaults);
    ASSERT_EQ(items.size(), 5u);
    for (std::size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].status, c.statuses[i]) << i;
      EXPECT_EQ(items[i].message, c.messages[i]) << i;
    }
    EXPECT_EQ(items[0].before_provider, "p");
    EXPECT_EQ(items[0].backup_path, std::nullopt);
    EXPECT_EQ(items[1].before_provider, std::nullopt);
    EXPECT_EQ(items[2].after_model, "m");
    EXPECT_EQ(items[2].backup_path, c.changed ? std::optional<std::string>("~/b") : std::nullopt);
    EXPECT_EQ(items[3].id, "unknown");
    EXPECT_EQ(items[4].id, "unknown");
    EXPECT_EQ(items[4].label, "nameless");
  }
  // No agent-backed job: the chain item alone, or after script-only jobs.
  for (const auto& list : {nlohmann::json::array(), nlohmann::json::parse(R"([{"id":"s","no_agent":true}, 3])")}) {
    CronChainOutcome outcome{list, false, std::nullopt};
    const auto items = cron_job_items(outcome, {{"p", "m"}, {}, false});
    ASSERT_EQ(items.size(), list.size() + 1);
    const auto& chain = items.back();
    EXPECT_EQ(chain.id, "config.yaml");
    EXPECT_EQ(chain.label, "~/.tovrin/config.yaml cron fallback chain");
    EXPECT_EQ(chain.status, "skipped");
    EXPECT_EQ(chain.message, "Configured fallback chain is already the scheduler fallback chain: (none).");
    EXPECT_EQ(chain.after_provider, std::nullopt);
  }
  CronChainOutcome outcome{nlohmann::json::array(), true, "~/b"};
  const auto items = cron_job_items(outcome, defaults);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].status, "changed");
  EXPECT_EQ(items[0].message, "Fallback chain updated for future agent-backed cron jobs: a/x -> b/y.");
  EXPECT_EQ(items[0].after_provider, "a");
  EXPECT_EQ(items[0].backup_path, "~/b");
}

}  // namespace
}  // namespace ombrel::admin
