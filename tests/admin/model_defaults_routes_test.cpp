// GET and PATCH /api/tovrin/model-defaults on a real server over the
// stand-in's platform: the real catalogue script, config.yaml read back by
// the platform's loader, and the store file on disk.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "admin/admin_fixture.hpp"
#include "admin/model_defaults/model_defaults_routes.hpp"
#include "tovrin/files/config_file.hpp"

namespace ombrel::admin::testing {
namespace {

namespace fs = std::filesystem;
using Ordered = nlohmann::ordered_json;

constexpr std::string_view kDefaultsPath = "/api/tovrin/model-defaults";

Json defaults_catalogue_rule(const std::string& id, Json effect) {
  return module_rule(id, "tovrin_cli.inventory", {{"event", "call"}, {"function", "build_models_payload"}},
                     std::move(effect));
}

Json defaults_pair(const std::string& provider, const std::string& model) {
  return {{"provider", provider}, {"model", model}};
}

class ModelDefaultsRoutes : public ::testing::Test {
 protected:
  ModelDefaultsRoutes() { fs::remove(config()); }

  fs::path config() const { return server.tovrin_dir() / "config.yaml"; }
  std::vector<fs::path> backups() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(server.tovrin_dir())) {
      if (e.path().filename().string().starts_with("config.yaml.bak-om-model-defaults-")) out.push_back(e.path());
    }
    return out;
  }
  // The defaults as the store file holds them.
  Json stored() const {
    if (!fs::exists(server.store_path())) return nullptr;
    const Json config = Json::parse(server.slurp(server.store_path()))["config"];
    return {{"primary", defaults_pair(config["model_default_provider"], config["model_default_model"])},
            {"legacy", defaults_pair(config["model_fallback_provider"], config["model_fallback_model"])},
            {"fallbacks", config["model_fallbacks"]}};
  }
  Json get() { return server.ok("GET", kDefaultsPath); }

  AdminServer server;
};

TEST_F(ModelDefaultsRoutes, TheGuardComesFirst) {
  auto r = server.call("GET", kDefaultsPath, "", {});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(Json::parse(r.body)["error"], "Tovrin admin request requires same-origin Origin or Referer header");
  r = server.call("PATCH", kDefaultsPath, R"({"primary":{"provider":"fake","model":"fake-model"}})",
                  {{"content-type", "application/json"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_FALSE(fs::exists(config()));
}

TEST_F(ModelDefaultsRoutes, AReadOfTheInitialStoreAndTheSchedulerCounts) {
  const Json view = get();
  EXPECT_EQ(view["primary"], defaults_pair("kimi-coding", "kimi-k2.7-code"));
  EXPECT_EQ(view["fallbacks"], Json::array({defaults_pair("openai-codex", "gpt-5.5")}));
  EXPECT_EQ(view["fallback"], defaults_pair("openai-codex", "gpt-5.5"));
  ASSERT_FALSE(view["profiles"].empty());
  for (const auto& p : view["profiles"]) EXPECT_EQ(p["active"], p["name"] == "default") << p.dump();
  EXPECT_EQ(view["cron_jobs_total"], 0);
  EXPECT_EQ(view["schema_note"], tovrin::model_defaults_schema_note());
  EXPECT_EQ(view["safety_note"], tovrin::model_defaults_bulk_write_note());
  EXPECT_FALSE(fs::exists(config())) << "a read creates nothing";

  struct Case {
    std::string jobs;
    int total, overrides;
  };
  for (const auto& c : std::vector<Case>{{R"({"jobs":[{"provider":"p"},{"model":null},{"name":"n"}]})", 3, 1},
                                         {R"([{"provider":"p"}])", 0, 0}}) {
    server.put(server.tovrin_dir() / "cron" / "jobs.json", c.jobs);
    const Json counted = get();
    EXPECT_EQ(counted["cron_jobs_total"], c.total) << c.jobs;
    EXPECT_EQ(counted["cron_jobs_with_overrides"], c.overrides) << c.jobs;
  }
}

TEST_F(ModelDefaultsRoutes, AnUpdateWritesConfigFirstThenTheStore) {
  // No config.yaml: created, no backup; the legacy single fallback is the chain.
  const Json reply = server.ok("PATCH", kDefaultsPath,
                               {{"primary", defaults_pair("fake", "fake-model")},
                                {"fallbacks", Json::array()},
                                {"fallback", defaults_pair("fake", "fake-model-2")}});
  EXPECT_EQ(reply["fallbacks"], Json::array({defaults_pair("fake", "fake-model-2")}));
  EXPECT_EQ(reply["fallback"], defaults_pair("fake", "fake-model-2"));
  EXPECT_EQ(ft::read_yaml(config()),
            Ordered::parse(R"({"model":{"provider":"fake","default":"fake-model"},)"
                           R"("fallback_providers":[{"provider":"fake","model":"fake-model-2"}]})"));
  EXPECT_TRUE(backups().empty());
  EXPECT_EQ(stored(), Json({{"primary", defaults_pair("fake", "fake-model")},
                            {"legacy", defaults_pair("fake", "fake-model-2")},
                            {"fallbacks", Json::array({defaults_pair("fake", "fake-model-2")})}}));
  EXPECT_EQ(get(), reply) << "the reply is what a read shows";

  // An existing file: other settings and base_url kept, comments gone, the
  // old bytes in the backup.
  const std::string old_text =
      "# operator's notes\ntoolsets: [web]\nmodel:\n  base_url: http://127.0.0.1:9/v1  # proxy\n  provider: fake\n"
      "fallback_providers:\n  - {provider: fake, model: fake-model-2}\ndisplay: {language: '0o17'}\n";
  server.put(config(), old_text);
  const Json second = server.ok("PATCH", kDefaultsPath,
                                {{"primary", defaults_pair("fake", "fake-model-2")},
                                 {"fallbacks", Json::array({defaults_pair("fake", "fake-model")})}});
  EXPECT_EQ(ft::read_yaml(config()),
            Ordered::parse(R"({"toolsets":["web"],"model":{"base_url":"http://127.0.0.1:9/v1","provider":"fake",)"
                           R"("default":"fake-model-2"},"fallback_providers":[{"provider":"fake","model":"fake-model"}],)"
                           R"("display":{"language":"0o17"}})"));
  EXPECT_EQ(server.slurp(config()).find('#'), std::string::npos);
  ASSERT_EQ(backups().size(), 1u);
  EXPECT_EQ(server.slurp(backups()[0]), old_text);
  EXPECT_EQ(second["primary"], defaults_pair("fake", "fake-model-2"));
  EXPECT_EQ(get(), second);
}

TEST_F(ModelDefaultsRoutes, RefusalsChangeNothing) {
  const std::string good = "model: {provider: fake, default: fake-model}\nfallback_providers: []\n";
  struct Case {
    std::string name;
    std::string config_text;
    Json body;
    Json rules;
    std::string want;  // "status message" prefix
  };
  const Json primary = defaults_pair("fake", "fake-model");
  Json six = Json::array();
  for (int i = 0; i < 6; ++i) six.push_back(defaults_pair("fake", "fake-model-2"));
  const std::vector<Case> cases = {
      {"too many fallbacks", good, {{"primary", primary}, {"fallbacks", six}}, Json::array(),
       "400 at most 5 fallback provider/model options are supported"},
      {"second fallback outside the catalogue",
       good,
       {{"primary", primary},
        {"fallbacks", Json::array({defaults_pair("fake", "fake-model-2"), defaults_pair("nope", "x")})}},
       Json::array(),
       "400 nope/x is not in the selectable catalog. Refresh the model list and choose an available model; the "
       "current selection was not saved."},
      {"the inventory fails",
       good,
       {{"primary", defaults_pair("fake", "fake-model-2")}},
       Json::array({defaults_catalogue_rule("boom", {{"raise", {{"type", "RuntimeError"}, {"message", "down"}}}})}),
       "400 fake/fake-model-2 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.put(config(), c.config_text);
    server.rules(c.rules);
    const Json before = get();
    const Json stored_before = stored();
    const std::string refused = server.refusal("PATCH", kDefaultsPath, c.body);
    EXPECT_TRUE(refused.starts_with(c.want)) << refused;
    EXPECT_EQ(server.slurp(config()), c.config_text);
    EXPECT_TRUE(backups().empty());
    EXPECT_EQ(stored(), stored_before);
    server.rules(Json::array());
    EXPECT_EQ(get(), before);
  }
}

// The catalogue child reads config.yaml too (a broken file refuses every
// route there), so the update's file work is driven directly for files the
// catalogue would already refuse.
TEST(ModelDefaultsRootWrite, AConfigThatCannotBeReadOrParsedIsNeverReplaced) {
  struct Case {
    std::string name, text, want;
  };
  const std::vector<Case> cases = {
      {"not UTF-8", "model: {provider: fake, default: \xff}\n", "read config failed: "},
      {"not YAML", "model: {provider: fake\n", "parse config yaml failed: "},
      {"a folder", "", "read config failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir.path() / ".tovrin" / "config.yaml";
    if (c.name == "a folder") {
      fs::create_directories(path);
    } else {
      dir.write(".tovrin/config.yaml", c.text);
    }
    auto written = write_root_model_defaults(path, {"p", "m"}, {}, dir.str(), core::real_clock(), core::file_system());
    ASSERT_FALSE(written);
    EXPECT_TRUE(written.error().starts_with(c.want)) << written.error();
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++files;
    EXPECT_EQ(files, 1u) << "no backup, no temporary file";
    if (c.name != "a folder") {
      std::ifstream in(path, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.text);
    }
  }
  test::TempDir dir;
  const auto created = dir.path() / ".tovrin" / "config.yaml";
  auto written = write_root_model_defaults(created, {" p ", "m"}, {{"a", "b"}}, dir.str(), core::real_clock(),
                                           core::file_system());
  ASSERT_TRUE(written) << written.error();
  EXPECT_FALSE(*written) << "no backup without an earlier file";
  EXPECT_EQ(ft::read_yaml(created),
            Ordered::parse(R"({"model":{"provider":"p","default":"m"},"fallback_providers":[{"provider":"a","model":"b"}]})"));
}

TEST_F(ModelDefaultsRoutes, ReadsAdoptConfigAndRetryAFailedSave) {
  // Every save fails while the store's folder is a plain file.
  server.put(server.store_path().parent_path(), "not a folder");
  server.put(config(), "model:\n  provider: fake\n  default: fake-model\n"
                       "fallback_providers:\n- {provider: fake}\n- {provider: ' fake ', model: fake-model-2}\n");
  const Json adopted = get();
  EXPECT_EQ(adopted["primary"], defaults_pair("fake", "fake-model"));
  EXPECT_EQ(adopted["fallbacks"], Json::array({defaults_pair("fake", "fake-model-2")}));

  fs::remove(server.store_path().parent_path());
  fs::create_directories(server.store_path().parent_path());
  EXPECT_EQ(get(), adopted);
  EXPECT_EQ(stored(), Json({{"primary", defaults_pair("fake", "fake-model")},
                            {"legacy", defaults_pair("fake", "fake-model-2")},
                            {"fallbacks", Json::array({defaults_pair("fake", "fake-model-2")})}}))
      << "the next read saved what the failed one adopted";

  // Without a complete primary the store keeps its route and chain.
  server.put(config(), "model:\n  provider: other\nfallback_providers: []\n");
  EXPECT_EQ(get()["fallbacks"], adopted["fallbacks"]);
}

TEST_F(ModelDefaultsRoutes, AnUpdateAndAnAgentEditorSaveAtOnceLoseNothing) {
  server.put(config(), "model: {provider: fake, default: fake-model}\ntoolsets: [web]\nfallback_providers: []\n");
  std::atomic<bool> done{false};
  std::atomic<int> bad_reads{0};
  std::thread editor([&] {
    // The editor changes the primary and keeps whatever chain the file has.
    bool flip = false;
    while (!done) {
      flip = !flip;
      auto updated = tovrin::update_profile_model_route(*server.layout, "kivo", "fake",
                                                        flip ? "fake-model-2" : "fake-model", std::nullopt,
                                                        core::real_clock(), core::file_system());
      if (!updated) ++bad_reads;
    }
  });
  const Json reply = server.ok("PATCH", kDefaultsPath,
                               {{"primary", defaults_pair("fake", "fake-model")},
                                {"fallbacks", Json::array({defaults_pair("fake", "fake-model-2")})}});
  // One more editor save after the update's write has landed.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  done = true;
  editor.join();
  EXPECT_EQ(bad_reads, 0);
  EXPECT_FALSE(reply.is_null());
  const Ordered file = ft::read_yaml(config());
  EXPECT_EQ(file["toolsets"], Ordered::array({"web"}));
  EXPECT_EQ(file["fallback_providers"], Ordered::parse(R"([{"provider":"fake","model":"fake-model-2"}])"))
      << "the update's chain survived every editor save";
}

}  // namespace
}  // namespace ombrel::admin::testing
