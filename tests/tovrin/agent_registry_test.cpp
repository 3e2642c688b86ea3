#include "store/app_store.hpp"
#include "tovrin/agents/agent_registry.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "core/text/encoding.hpp"
#include "support/layout.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::tovrin {
namespace {

namespace fs = std::filesystem;
using records::AgentState;
using records::ModelDefaultPair;

TEST(AgentRegistry, SoulSummaryTable) {
  struct Case {
    const char* text;
    std::optional<std::string> name, summary;
  };
  const Case cases[] = {
      {"# Title\nYou are **Nova**, a helper.\nMore", "Nova", "You are **Nova**, a helper."},
      {"You are **Nova**. Helpful.", "Nova", "You are **Nova**. Helpful."},
      {"You are **, x", std::nullopt, std::nullopt},
      {"You are **A**, one\nYou are **B**, two", "B", "You are **A**, one"},
      {"  You are **Indented**, no", std::nullopt, std::nullopt},
      {"Just text\n- list", std::nullopt, std::nullopt},
      {"You are ****", std::nullopt, std::nullopt},
      {"You are ** **, x\n", "", "You are ** **, x"},
      {"You are **Z**\r\n", "Z", "You are **Z**"},
  };
  for (const auto& c : cases) {
    auto got = summarize_soul_md(c.text);
    EXPECT_EQ(got.name, c.name) << c.text;
    EXPECT_EQ(got.summary, c.summary) << c.text;
  }
}

TEST(AgentRegistry, DefaultPersonaNameTable) {
  const std::string long_name(65, 'n');
  struct Case {
    std::string text;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"   You are **Kivo** the default", "Kivo"},
      {"You are **" + long_name + "**\nYou are **Short**", "Short"},
      {"You are **Bad\x01Name**\nYou are **Good**", "Good"},
      {"You are **Open\nYou are **  Spaced  **", "Spaced"},
      {"nothing here", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(default_agent_persona_name(c.text), c.name) << c.text;
}

TEST(AgentRegistry, ConfigScanTable) {
  struct Case {
    const char* text;
    ConfigModelSummary summary;
  };
  const Case cases[] = {
      {"model:\n  default: 'gpt x' # c\n  provider: openai # note\n", {"openai", "gpt x", {"chat"}}},
      {"model: gpt-5\nprovider: x\n", {std::nullopt, std::nullopt, {"chat"}}},
      {"model:\n  # comment\n  default: a\n    provider: deep\n  provider: \"p\"\nother: 1\n  default: late\n",
       {"p", "a", {"chat"}}},
      {"toolsets:\n", {std::nullopt, std::nullopt, {}}},
      {"toolsets:\n  - web\n  - files\nmemory:\n  - not\nagent:\n  - no\n",
       {std::nullopt, std::nullopt, {"web", "files"}}},
      // What the service's own writers leave: keys appended after the list.
      {"toolsets:\n- web\n# kept\n\n- chat\nmcp_servers:\n  fs:\n    command: npx\n    args:\n    - \"-y\"\n"
       "    - \"fs-server\"\nfallback_providers:\n- provider: fake\n  model: m\n",
       {std::nullopt, std::nullopt, {"web", "chat"}}},
      {"toolsets:\n  - web\n  - name: nested\n    extra:\n      - deeper\n  - chat\n",
       {std::nullopt, std::nullopt, {"web", "name: nested", "chat"}}},
      {"platform:\n  toolsets:\n  - nested\n", {std::nullopt, std::nullopt, {"chat"}}},
      {"model:\r\n  default: m\r\n\r\n  provider: q\r\n", {"q", "m", {"chat"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_config_model_summary(c.text), c.summary) << c.text;
  EXPECT_EQ(clean_yaml_scalar(" \"a # b\" "), "a # b");
  EXPECT_EQ(clean_yaml_scalar(" 'unclosed # x"), "'unclosed");
}

TEST(AgentRegistry, FallbackProvidersTable) {
  struct Case {
    const char* text;
    std::vector<ModelDefaultPair> pairs;
  };
  const Case cases[] = {
      {"fallback_providers:\n  - provider: ' a '\n    model: m1\n  - provider: b\n    model: 5\n"
       "  - provider: ''\n    model: m3\n  - model: m4\n  - provider: !!str c\n    model: \"7\"\n",
       {{"a", "m1"}, {"c", "7"}}},
      {"fallback_providers: {a: 1}\n", {}},
      {"fallback_providers:\n  - [x]\n  - provider: true\n    model: m\n", {}},
      {"not: [valid", {}},
      {"- a\n- b\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_fallback_providers(c.text), c.pairs) << c.text;
}

TEST(AgentRegistry, AvatarTable) {
  test::TempDir t;
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "data";
  const std::string jpg = "\xff\xd8\xff" "jpeg";
  const std::string webp = "RIFF0000WEBPx";
  t.write("a.webp", webp);
  t.write("b.png", jpg);  // wrong content: skipped, the JPEG name is tried next
  t.write("b.jpg", jpg);
  t.write("c.png", png);
  t.write("d.webp", "RIFF0000WEBP");  // 12 bytes: too short
  t.write("e.png", std::string(524289, 'x').replace(0, 8, png.substr(0, 8)));
  t.write("f.png", std::string(524288, 'x').replace(0, 8, png.substr(0, 8)));
  t.mkdir("g.png");
  fs::create_symlink(t.path() / "c.png", t.path() / "h.png");
  t.write("-x.png", png);

  auto url = [](const char* mime, const std::string& bytes) {
    return std::string("data:") + mime + ";base64," + core::base64_encode(bytes);
  };
  EXPECT_EQ(load_agent_avatar(t.str(), "a"), url("image/webp", webp));
  EXPECT_EQ(load_agent_avatar(t.str(), "b"), url("image/jpeg", jpg));
  EXPECT_EQ(load_agent_avatar(t.str(), "c"), url("image/png", png));
  EXPECT_EQ(load_agent_avatar(t.str(), "d"), std::nullopt);
  EXPECT_EQ(load_agent_avatar(t.str(), "e"), std::nullopt);
  EXPECT_TRUE(load_agent_avatar(t.str(), "f"));
  EXPECT_EQ(load_agent_avatar(t.str(), "g"), std::nullopt);
  EXPECT_EQ(load_agent_avatar(t.str(), "h"), url("image/png", png));
  EXPECT_EQ(load_agent_avatar(t.str(), "-x"), std::nullopt);
  EXPECT_EQ(load_agent_avatar(t.str(), "../c"), std::nullopt);
  EXPECT_EQ(load_agent_avatar(t.str(), std::string(65, 'c')), std::nullopt);
}

class RegistryTree : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.write(".tovrin/config.yaml", "model:\n  default: root-model\n  provider: root-prov\ntoolsets:\n  - chat\n  - web\n");
    t_.write(".tovrin/SOUL.md", "You are **Kivo** here\n");
    t_.write(".tovrin/profiles/alpha/SOUL.md", "You are **Alpha**, researcher.\napi key: s3cr3t\n");
    t_.write(".tovrin/profiles/alpha/config.yaml",
             "model:\n  default: a-model\n  provider: a-prov\nfallback_providers:\n  - provider: x\n    model: y\n");
    t_.mkdir(".tovrin/profiles/bare");
    t_.mkdir(".tovrin/profiles/main");
    t_.mkdir(".tovrin/profiles/kivo");
    t_.write(".tovrin/profiles/notes.txt", "");
    t_.mkdir("elsewhere/linked");
    fs::create_directory_symlink(t_.path() / "elsewhere/linked", t_.path() / ".tovrin/profiles/linked");
    t_.write(".tovrin/agent_avatars.json", R"({"bare": "listed.png", "linked": 5})");
    t_.write("data/agent-avatars/linked.jpg", "\xff\xd8\xff!");
  }
  AgentRegistryFiles read_files() const {
    return read_agent_registry_files(layout(), agent_avatars_dir(t_.str() + "/data"));
  }
  tovrin::Layout layout() const { return test::layout_for_home(t_.str()); }
  test::TempDir t_;
  core::ManualClock clock_{core::Clock::WallTime(std::chrono::seconds(1'800'000'000))};
};

TEST_F(RegistryTree, LoadsDefaultAndProfileAgents) {
  store::AppStore store;
  store.config.activity_log_max_entries = 100;
  records::AgentStatus kept;
  kept.id = "alpha";
  kept.name = "Alpha Display";
  kept.message_count = 7;
  kept.group_id = "g1";
  kept.metadata = nlohmann::json({{"note", 1}});
  kept.sub_agents_active = 3;
  store.agents["alpha"] = kept;
  records::AgentStatus legacy;
  legacy.id = "main";
  store.agents["main"] = legacy;
  records::AgentGroup group;
  group.id = "g1";
  group.agent_ids = {"main", "alpha", "main"};
  store.groups["g1"] = group;

  auto files = read_files();
  load_agent_registry(store, files, clock_);

  EXPECT_FALSE(store.agents.contains("main"));
  EXPECT_EQ(store.groups["g1"].agent_ids, std::vector<std::string>{"alpha"});
  ASSERT_EQ(store.agents.size(), 4u);  // kivo, alpha, bare, linked

  const auto& kivo = store.agents.at("kivo");
  EXPECT_EQ(kivo.name, "Kivo");
  EXPECT_EQ(kivo.state, AgentState::online);
  EXPECT_EQ(kivo.model, "root-model");
  EXPECT_EQ(kivo.provider, "root-prov");
  EXPECT_EQ(kivo.capabilities, (std::vector<std::string>{"chat", "web", "tovrin-cli", "default-profile"}));
  EXPECT_EQ(kivo.role, "Default agent");
  EXPECT_EQ(kivo.bio, "Your default Tovrin agent");
  EXPECT_EQ(core::format_rfc3339(kivo.last_seen), "2027-01-15T08:00:00Z") << "stamped with the clock's time";
  EXPECT_EQ(core::format_rfc3339(store.agents.at("alpha").last_seen), "2027-01-15T08:00:00Z");

  const auto& alpha = store.agents.at("alpha");
  EXPECT_EQ(alpha.name, "Alpha Display");
  EXPECT_EQ(alpha.role, "Alpha");
  EXPECT_EQ(alpha.bio, "You are **Alpha**, researcher.");
  EXPECT_EQ(alpha.model, "a-model");
  EXPECT_EQ(alpha.model_fallbacks, (std::vector<ModelDefaultPair>{{"x", "y"}}));
  EXPECT_EQ(alpha.capabilities, std::vector<std::string>{"chat"});
  EXPECT_EQ(alpha.message_count, 7u);
  EXPECT_EQ(alpha.sub_agents_active, 0u);
  EXPECT_EQ(alpha.group_id, "g1");
  ASSERT_TRUE(alpha.metadata);
  EXPECT_EQ(alpha.metadata->get()["note"], 1);
  EXPECT_EQ(alpha.metadata->get()["soul_md"]["content"], "You are **Alpha**, researcher.\napi key: [REDACTED]\n");

  const auto& bare = store.agents.at("bare");
  EXPECT_EQ(bare.name, "bare");
  EXPECT_EQ(bare.role, "bare");
  EXPECT_EQ(bare.bio, "Tovrin Agent");
  EXPECT_EQ(bare.model, "unknown");
  EXPECT_EQ(bare.provider, "unknown");
  EXPECT_EQ(bare.avatar, "listed.png");
  EXPECT_EQ(bare.metadata, std::nullopt);

  EXPECT_EQ(store.agents.at("linked").avatar, "data:image/jpeg;base64," + core::base64_encode("\xff\xd8\xff!"));

  // One activity per profile agent and one for the default agent.
  EXPECT_EQ(store.activities.size(), 4u);
  for (const char* message :
       {"Loaded Tovrin default agent: Kivo", "Loaded Tovrin agent: Alpha Display", "Loaded Tovrin agent: bare"}) {
    EXPECT_EQ(std::count_if(store.activities.begin(), store.activities.end(),
                            [&](const auto& a) { return a.message == message; }),
              1)
        << message << ": the kept name, not the id";
  }

  // Again: profile agents are rewritten and logged; the unchanged default is not.
  store.agents["kivo"].model_fallbacks = {{"only", "this differs"}};
  load_agent_registry(store, read_files(), clock_);
  EXPECT_EQ(store.activities.size(), 7u);
  EXPECT_EQ(store.agents["kivo"].model_fallbacks, (std::vector<ModelDefaultPair>{{"only", "this differs"}}));
  EXPECT_FALSE(load_default_agent(store, read_default_agent_files(layout()), clock_));
}

TEST_F(RegistryTree, DefaultAgentWithoutFiles) {
  fs::remove(t_.path() / ".tovrin/config.yaml");
  fs::remove(t_.path() / ".tovrin/SOUL.md");
  fs::remove_all(t_.path() / ".tovrin/profiles");
  store::AppStore store;
  store.config.activity_log_max_entries = 100;
  load_agent_registry(store, read_files(), clock_);
  ASSERT_EQ(store.agents.size(), 1u);
  const auto& kivo = store.agents.at("kivo");
  EXPECT_EQ(kivo.name, "Tovrin");
  EXPECT_EQ(kivo.state, AgentState::offline);
  EXPECT_EQ(kivo.model, "unknown");
  EXPECT_EQ(kivo.capabilities, (std::vector<std::string>{"chat", "tovrin-cli", "default-profile"}));
  EXPECT_EQ(store.activities.size(), 1u);
}

}  // namespace
}  // namespace ombrel::tovrin
