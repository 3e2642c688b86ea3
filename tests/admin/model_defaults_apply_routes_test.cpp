// POST /api/tovrin/model-defaults/apply-profiles and apply-cron-jobs on a
// real server over the stand-in's platform: the real catalogue script with
// per-profile rules, profile trees and job files on disk, the written files
// read back by the platform's YAML loader, and the store after each route.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "admin/admin_fixture.hpp"

namespace ombrel::admin::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kApplyProfiles = "/api/tovrin/model-defaults/apply-profiles";
constexpr std::string_view kApplyCron = "/api/tovrin/model-defaults/apply-cron-jobs";

Json apply_pair(const std::string& provider, const std::string& model) {
  return {{"provider", provider}, {"model", model}};
}

std::map<std::string, Json> items_by_id(const Json& reply) {
  std::map<std::string, Json> out;
  for (const auto& item : reply["items"]) out[item["id"].get<std::string>()] = item;
  return out;
}

void expect_counts_add_up(const Json& reply) {
  const auto& s = reply["summary"];
  EXPECT_EQ(s["changed"].get<std::size_t>() + s["skipped"].get<std::size_t>() + s["failed"].get<std::size_t>(),
            reply["items"].size());
}

class ModelDefaultsApply : public ::testing::Test {
 protected:
  ModelDefaultsApply() {
    // The defaults every case applies, stored and in the root config.yaml.
    server.ok("PATCH", "/api/tovrin/model-defaults",
              {{"primary", apply_pair("fake", "fake-model")},
               {"fallbacks", Json::array({apply_pair("fake", "fake-model-2")})}});
  }
  fs::path profile_config(const std::string& name) const {
    return server.tovrin_dir() / "profiles" / name / "config.yaml";
  }
  Json stored_file() const { return Json::parse(server.slurp(server.store_path())); }

  AdminServer server;
};

TEST_F(ModelDefaultsApply, EveryProfileGetsItsOwnOutcome) {
  fs::create_directories(server.tovrin_dir() / "profiles" / "alpha");  // no config.yaml
  server.put(profile_config("beta"), "model:\n  provider: other\n  default: m\n");
  server.put(profile_config("gamma"), "agent:\n  max_turns: 3\n");
  server.put(profile_config("delta"), "model:\n  provider: ''\n  default: ' '\nother: kept\n");
  server.rules(Json::array({module_rule(
      "gamma-down", "tovrin_cli.inventory", {{"event", "call"}, {"function", "build_models_payload"}, {"profile", "gamma"}},
      {{"raise", {{"type", "RuntimeError"}, {"message", "down"}}}})}));

  const Json reply = server.ok("POST", kApplyProfiles, Json::object());
  EXPECT_EQ(reply["target"], "profiles");
  EXPECT_EQ(reply["override_existing"], false);
  EXPECT_EQ(reply["fallback"], apply_pair("fake", "fake-model-2"));
  expect_counts_add_up(reply);
  auto items = items_by_id(reply);

  // The root names the route the PATCH wrote: a choice of its own, kept.
  EXPECT_EQ(items["default"]["status"], "skipped");
  EXPECT_EQ(items["default"]["message"],
            "Existing profile model override preserved; choose Override existing to replace it.");
  EXPECT_EQ(items["default"]["label"], "~/.tovrin/config.yaml");

  EXPECT_EQ(items["alpha"]["status"], "changed") << items["alpha"].dump();
  EXPECT_EQ(items["alpha"]["backup_path"], nullptr);
  EXPECT_EQ(items["alpha"]["before_provider"], nullptr);
  EXPECT_EQ(items["alpha"]["after_provider"], "fake");
  const auto alpha = ft::read_yaml(profile_config("alpha"));
  EXPECT_EQ(alpha["model"]["provider"], "fake");
  EXPECT_EQ(alpha["model"]["default"], "fake-model");
  EXPECT_EQ(alpha["fallback_providers"][0]["model"], "fake-model-2");

  EXPECT_EQ(items["beta"]["status"], "skipped");
  EXPECT_EQ(items["beta"]["message"],
            "Existing profile model override preserved; choose Override existing to replace it.");
  EXPECT_EQ(items["beta"]["after_provider"], "other");
  EXPECT_EQ(server.slurp(profile_config("beta")), "model:\n  provider: other\n  default: m\n");

  EXPECT_EQ(items["gamma"]["status"], "skipped");
  EXPECT_TRUE(items["gamma"]["message"].get<std::string>().starts_with("Profile route not verified: fake/fake-model "))
      << items["gamma"].dump();
  EXPECT_EQ(server.slurp(profile_config("gamma")), "agent:\n  max_turns: 3\n");

  // Blank strings are no choice of the profile's own.
  EXPECT_EQ(items["delta"]["status"], "changed") << items["delta"].dump();
  EXPECT_TRUE(items["delta"]["backup_path"].get<std::string>().starts_with(
      "~/.tovrin/profiles/delta/config.yaml.bak-om-model-defaults-"));
  EXPECT_EQ(ft::read_yaml(profile_config("delta"))["other"], "kept");

  // The store's agents follow the profiles on disk.
  const Json agents = stored_file()["agents"];
  for (const char* id : {"alpha", "beta", "gamma", "delta"}) EXPECT_TRUE(agents.contains(id)) << id << agents.dump();

  // With override, the kept profile is replaced; the applied ones stay.
  server.rules(Json::array());
  const Json again = server.ok("POST", kApplyProfiles, {{"override_existing", true}});
  items = items_by_id(again);
  EXPECT_EQ(items["beta"]["status"], "changed") << items["beta"].dump();
  EXPECT_EQ(items["beta"]["before_provider"], "other");
  EXPECT_EQ(items["alpha"]["status"], "skipped");
  EXPECT_EQ(items["default"]["status"], "skipped");
  EXPECT_EQ(items["default"]["message"], "Already using the configured primary and fallback defaults.");
  EXPECT_EQ(items["gamma"]["status"], "changed");
  expect_counts_add_up(again);
}

TEST_F(ModelDefaultsApply, RefusalsComeBeforeAnyFile) {
  auto r = server.call("POST", kApplyProfiles, "{}", {{"content-type", "application/json"}});
  EXPECT_EQ(r.status, 403);
  r = server.call("POST", kApplyCron, "{}", {{"content-type", "application/json"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_TRUE(server.refusal("POST", kApplyProfiles, {{"override_existing", "yes"}}).starts_with("4"));
}

TEST_F(ModelDefaultsApply, TheSchedulerChainAndTheStoredJobs) {
  // No primary in the file: the stored defaults stay as the PATCH left them.
  server.put(server.tovrin_dir() / "config.yaml",
             "fallback_model: old\nfallback_providers:\n- {provider: zz, model: q}\nkeep: 1\n");
  server.put(server.tovrin_dir() / "cron" / "jobs.json", R"({"jobs": [
    {"id": "explicit", "name": "Explicit", "provider": "fake", "model": "fake-model", "prompt": "p", "schedule": "0 9 * * *"},
    {"id": "inherit", "name": "Inherit", "provider": " ", "prompt": "p", "schedule": "0 9 * * *"},
    {"id": "script", "name": "Script", "no_agent": true, "prompt": "p", "schedule": "0 9 * * *"}
  ]})");
  Json reply = server.ok("POST", kApplyCron, Json::object());
  EXPECT_EQ(reply["target"], "cron_jobs");
  auto items = items_by_id(reply);
  ASSERT_EQ(reply["items"].size(), 3u) << reply.dump();
  EXPECT_EQ(items["explicit"]["status"], "changed");
  EXPECT_EQ(items["explicit"]["message"], "Cron fallback chain updated; explicit primary preserved and "
                                          "fake/fake-model-2 is now the scheduler fallback chain.");
  EXPECT_TRUE(items["explicit"]["backup_path"].get<std::string>().starts_with("~/.tovrin/config.yaml.bak-om-"));
  EXPECT_EQ(items["inherit"]["status"], "changed");
  EXPECT_EQ(items["inherit"]["before_provider"], nullptr);
  EXPECT_EQ(items["script"]["status"], "skipped");
  const auto config = ft::read_yaml(server.tovrin_dir() / "config.yaml");
  EXPECT_EQ(config, nlohmann::ordered_json::parse(R"({"fallback_model":"old","keep":1,"fallback_providers":[)"
                                                  R"({"provider":"fake","model":"fake-model-2"},)"
                                                  R"({"provider":"zz","model":"q"}]})"));
  const Json jobs = stored_file()["cron_jobs"];
  for (const char* id : {"explicit", "inherit", "script"}) EXPECT_TRUE(jobs.contains(id)) << id << jobs.dump();

  // The same again changes nothing.
  const std::string text = server.slurp(server.tovrin_dir() / "config.yaml");
  reply = server.ok("POST", kApplyCron, Json::object());
  for (const auto& item : reply["items"]) EXPECT_EQ(item["status"], "skipped") << item.dump();
  EXPECT_EQ(server.slurp(server.tovrin_dir() / "config.yaml"), text);

  // Without a job file: the one failed item, config.yaml untouched.
  fs::remove(server.tovrin_dir() / "cron" / "jobs.json");
  reply = server.ok("POST", kApplyCron, {{"override_existing", true}});
  ASSERT_EQ(reply["items"].size(), 1u);
  EXPECT_EQ(reply["items"][0]["id"], "jobs.json");
  EXPECT_EQ(reply["items"][0]["status"], "failed");
  EXPECT_TRUE(reply["items"][0]["message"].get<std::string>().starts_with("read jobs.json failed: "));
  EXPECT_EQ(reply["summary"], Json::parse(R"({"changed":0,"skipped":0,"failed":1})"));
  EXPECT_EQ(server.slurp(server.tovrin_dir() / "config.yaml"), text);
}

TEST_F(ModelDefaultsApply, AnApplyAndAPatchAtOnceKeepBothChanges) {
  const fs::path root = server.tovrin_dir() / "config.yaml";
  server.put(server.tovrin_dir() / "cron" / "jobs.json", R"({"jobs": []})");
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    server.put(root,
               "fallback_model: old\nmodel:\n  provider: fake\n  default: fake-model\nfallback_providers:\n"
               "- {provider: fake, model: fake-model-2}\n");
    int patch_status = 0;
    std::thread patch([&] {
      ombrel::test::HttpClient other("127.0.0.1", server.server->port(), std::chrono::seconds(90));
      const Json body = {{"primary", apply_pair("fake", "fake-model-2")},
                         {"fallbacks", Json::array({apply_pair("fake", "fake-model")})}};
      patch_status = other.request("PATCH", "/api/tovrin/model-defaults", kSameOriginJson, body.dump()).status;
    });
    const Json applied = server.ok("POST", kApplyCron, {{"override_existing", true}});
    patch.join();
    EXPECT_EQ(patch_status, 200);
    const auto config = ft::read_yaml(root);
    EXPECT_FALSE(config.contains("fallback_model")) << config.dump() << applied.dump();
    EXPECT_EQ(config["model"]["default"], "fake-model-2") << config.dump();
  }
}

}  // namespace
}  // namespace ombrel::admin::testing
