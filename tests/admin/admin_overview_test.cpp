// The admin overview: configuration previews and their masking, memory
// documents by metadata, the registry block, and the route against the
// stand-in's seventeen read-only commands.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "admin/admin_fixture.hpp"
#include "admin/pages/admin_overview.hpp"
#include "store/app_store.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "store/store_writes.hpp"

namespace ombrel::admin::testing {
namespace {

namespace fs = std::filesystem;

TEST(AdminOverviewPreview, MasksEverySecretBearingLine) {
  struct Case {
    std::string name;
    std::string config;
    std::string preview;
  };
  const std::vector<Case> cases = {
      {"password after a colon", "model:\n  password: hunter2\n  default: m\n",
       "model:\n  password: [redacted]\n  default: m"},
      {"block scalar under a key", "providers:\n  api_key: |\n    sk-line-one\n    sk-line-two\n  name: x\n",
       "providers:\n  api_key: [redacted]\n    [redacted]\n    [redacted]\n  name: x"},
      {"nested under a masked key", "credentials:\n  openai: sk-nested\n\n  xai: sk-two\ntoolsets:\n- web\n",
       "credentials: [redacted]\n  [redacted]\n\n  [redacted]\ntoolsets:\n- web"},
      {"sequence at the key's level", "private_keys:\n- sk-item\n- sk-item2\nother: 1\n",
       "private_keys: [redacted]\n[redacted]\n[redacted]\nother: 1"},
      {"header names", "headers:\n  X-Api-Key: abc123\n  Cookie: sid=abc\n  Accept: json\n",
       "headers:\n  X-Api-Key: [redacted]\n  Cookie: [redacted]\n  Accept: json"},
      {"URL user information", "base_url: https://user:pw@example.test/v1\nplain: http://example.test/a@b\n",
       "base_url: https://[redacted]@example.test/v1\nplain: http://example.test/a@b"},
      {"CR LF endings", "a: 1\r\nb: 2\r\n", "a: 1\nb: 2"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_config_preview(c.config), c.preview) << c.name;

  std::string long_config;
  for (int i = 0; i < 200; ++i) long_config += "k" + std::to_string(i) + ": v\n";
  const std::string preview = safe_config_preview(long_config);
  EXPECT_EQ(std::count(preview.begin(), preview.end(), '\n'), 159);
  EXPECT_TRUE(preview.ends_with("k159: v"));
}

TEST(AdminOverviewPreview, ToolsetsSortedWithoutRepeats) {
  EXPECT_EQ(sorted_toolsets("toolsets:\n- web\n- chat\n- web\n- Files\n"),
            (std::vector<std::string>{"Files", "chat", "web"}));
}

TEST(AdminOverviewMemory, DocumentsByProfileWithMetadataOnly) {
  ombrel::test::TempDir dir;
  const fs::path home = dir.path() / ".tovrin";
  dir.write(".tovrin/memories/MEMORY.md", "private memory text");
  fs::create_directories(home / "profiles" / "zeta" / "memories" / "USER.md");  // a folder in the file's place
  for (std::string name : {std::string("alpha"), std::string(".cache"), std::string("default"), std::string("bad\xff")}) fs::create_directories(home / "profiles" / name);
  dir.write(".tovrin/profiles/not-a-folder", "");

  const auto documents = read_memory_documents(home.string());
  std::vector<std::string> labels;
  for (const auto& d : documents) labels.push_back(d.path_label);
  EXPECT_EQ(labels, (std::vector<std::string>{
                        "profile/.cache/MEMORY.md", "profile/.cache/USER.md", "profile/alpha/MEMORY.md",
                        "profile/alpha/USER.md", "global/default/MEMORY.md", "global/default/USER.md",
                        "profile/default/MEMORY.md", "profile/default/USER.md", "profile/unknown/MEMORY.md",
                        "profile/unknown/USER.md", "profile/zeta/MEMORY.md", "profile/zeta/USER.md"}));
  const Json global = Json::parse(json::to_text(documents[4]));
  EXPECT_EQ(global["exists"], true);
  EXPECT_EQ(global["size_bytes"], 19);
  EXPECT_EQ(global["target"], "assistant memory");
  EXPECT_TRUE(global["updated_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(global["preview"].get<std::string>().find("private"), std::string::npos);
  EXPECT_EQ(documents[5].exists, false);
  EXPECT_EQ(documents[5].updated_at, std::nullopt);
  EXPECT_EQ(documents[11].exists, true);  // zeta's USER.md is a folder
  EXPECT_EQ(documents[11].target, "user profile memory");
}

TEST(AdminOverviewRedaction, OversizedRegistryIsUnavailable) {
  std::vector<redaction::ExtensionRule> rules;
  for (int i = 0; i < 257; ++i) {
    redaction::ExtensionRule rule;
    rule.rule_id = "r" + std::to_string(i);
    rule.pattern = "x" + std::to_string(i);
    rules.push_back(*redaction::make_extension_rule(std::move(rule)));
  }
  const redaction::RedactionRegistry big(rules);
  const auto panel = redaction_status(big);
  EXPECT_EQ(panel.validation_state, "unavailable");
  EXPECT_EQ(panel.digest, "unavailable");
  EXPECT_EQ(panel.extension_count, 0u);
  EXPECT_TRUE(panel.enabled);

  rules.pop_back();
  const redaction::RedactionRegistry full(rules);
  EXPECT_EQ(redaction_status(full).validation_state, "valid");
  EXPECT_EQ(redaction_status(full).extension_count, 256u);
  EXPECT_TRUE(redaction_status(full).digest.starts_with("sha256:"));
}

class AdminOverviewRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, value] : server.env) env.set(name, value);
  }
  std::vector<Json> cli_args() {
    std::vector<Json> out;
    for (auto& call : ft::read_calls(server.platform.home(), "cli", "call")) {
      Json argv = call["argv"];
      argv.erase(argv.begin());
      out.push_back(argv);
    }
    return out;
  }

  AdminServer server;
  ombrel::test::ScopedEnv env;
};

TEST_F(AdminOverviewRoute, CommandsRowsAndCounts) {
  const auto dir = server.tovrin_dir();
  // Keys after the list (as an MCP action and a model-defaults update write them) are no toolsets.
  server.put(dir / "config.yaml",
             "toolsets:\n- web\n- chat\n- web\nmcp_servers:\n  fs:\n    args:\n    - \"-y\"\n    - \"fs-server\"\n"
             "fallback_providers:\n- provider: fake\n  model: m\napi_key: |\n  sk-root-secret\n");
  server.put(dir / "profiles" / "work" / "config.yaml", "");
  server.put(dir / "profiles" / "work" / "skills" / "cat" / "one" / "SKILL.md", "x");
  server.put(dir / "profiles" / "work" / "skills" / "cat" / "two" / "SKILL.md", "x");
  {
    auto w = server.store->store()->try_write(store::StoreWriteKey{});
    ASSERT_TRUE(w.has_value());
    (*w)->messages["a"].resize(3);
    (*w)->messages["b"].resize(4);
  }
  server.rules(Json::array({{{"id", "c"}, {"surface", "cli"}, {"match", {{"command_prefix", {"update"}}}},
                             {"do", {{"stderr", "no network\n"}, {"exit", 2}}}}}));

  // Refused first: nothing runs.
  EXPECT_EQ(server.call("GET", "/api/tovrin/admin", {}, {}).status, 403);
  EXPECT_TRUE(cli_args().empty());

  const Json o = server.ok("GET", "/api/tovrin/admin");
  std::vector<Json> expected;
  std::uint64_t total_limit = 0;
  for (const auto& c : overview_commands()) {
    expected.push_back(c.args);
    total_limit += c.limit_seconds;
  }
  EXPECT_EQ(cli_args(), expected);
  EXPECT_EQ(expected.size(), 17u);
  EXPECT_EQ(total_limit, 485u);
  EXPECT_EQ(o["memory"]["status"]["command"], "tovrin memory status");
  EXPECT_EQ(o["operations"]["checkpoints"]["command"], "tovrin checkpoint list");
  EXPECT_EQ(o["update"]["check"]["ok"], false);
  EXPECT_EQ(o["update"]["check"]["stderr"], "no network");
  EXPECT_EQ(o["update"]["report_only"], true);
  EXPECT_EQ(o["usage"]["messages_total"], 7);
  EXPECT_EQ(o["usage"]["sessions_total"], 0);
  EXPECT_TRUE(o["generated_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(o["operations"]["redaction"]["validation_state"], "valid");

  const Json& rows = o["config"]["profiles"];
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["profile"], "default");
  EXPECT_EQ(rows[0]["toolsets"], Json({"chat", "web"}));
  EXPECT_EQ(rows[0]["safe_config_preview"].get<std::string>().find("sk-root-secret"), std::string::npos);
  EXPECT_EQ(rows[0]["cli_fallbacks"][0], "tovrin --profile default config");
  EXPECT_EQ(rows[1]["config_path_label"], "~/.tovrin/profiles/work/config.yaml");
  EXPECT_EQ(rows[1]["config_exists"], true);
  EXPECT_EQ(rows[1]["safe_config_preview"], "(missing or empty config.yaml)");
  EXPECT_EQ(rows[1]["toolsets"], Json::array());
  EXPECT_EQ(rows[1]["skill_count"], 2);
}

}  // namespace
}  // namespace ombrel::admin::testing
