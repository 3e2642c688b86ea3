// The CLI parity page: rows and their warnings per profile, the probes
// without the executable, and the fixed fallback groups.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "admin/admin_fixture.hpp"
#include "admin/cli/cli_parity.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace ombrel::admin::testing {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kW1 = "Missing config.yaml; dispatch will fall back to defaults unless the profile is virtual.";
constexpr std::string_view kW2 =
    "No profile-scoped skills directory found; only injected/default skills may be available to workers.";
constexpr std::string_view kW3 =
    "Skill inventory is empty for this profile scope; verify before dispatching skill-dependent workers.";
constexpr std::string_view kW4 =
    "No explicit toolsets configured; workers may not have terminal/file/browser tools expected by this task.";

TEST(CliParityRows, WarningsPerProfile) {
  ombrel::test::TempDir dir;
  const fs::path root = dir.path() / ".tovrin";
  // default: no config, no skills
  dir.write(".tovrin/profiles/skilled/skills/cat/a/SKILL.md", "");            // no config
  dir.write(".tovrin/profiles/onlychat/config.yaml", "toolsets:\n- chat\n");  // no skills dir
  dir.write(".tovrin/profiles/full/config.yaml",
            "toolsets:\n- web\n- chat\n- web\nmcp_servers:\n  fs:\n    args:\n    - \"-y\"\n"
            "fallback_providers:\n- provider: fake\n  model: m\n");
  dir.write(".tovrin/profiles/full/skills/s/SKILL.md", "");
  fs::create_directories(root / "profiles" / "dirconf" / "config.yaml");  // exists, cannot be read as text
  fs::create_directories(root / "profiles" / ".hidden");

  struct Expect {
    std::string profile;
    std::vector<std::string> toolsets;
    std::uint64_t skills;
    std::vector<std::string_view> warnings;
  };
  const std::vector<Expect> expected = {
      {"default", {"chat"}, 0, {kW1, kW2, kW3, kW4}},
      {"dirconf", {"chat"}, 0, {kW2, kW3, kW4}},
      {"full", {"chat", "web"}, 1, {}},
      {"onlychat", {"chat"}, 0, {kW2, kW3, kW4}},
      {"skilled", {"chat"}, 1, {kW1, kW4}},
  };
  const auto rows = read_cli_parity_rows(root.string());
  ASSERT_EQ(rows.size(), expected.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(expected[i].profile);
    EXPECT_EQ(rows[i].profile, expected[i].profile);
    EXPECT_EQ(rows[i].toolsets, expected[i].toolsets);
    EXPECT_EQ(rows[i].skill_count, expected[i].skills);
    EXPECT_EQ(rows[i].visibility_warnings, std::vector<std::string>(expected[i].warnings.begin(), expected[i].warnings.end()));
  }
  EXPECT_EQ(rows[0].display_name, "Default");
  EXPECT_EQ(rows[0].profile_home, root.string());
  EXPECT_EQ(rows[0].tools_command, "tovrin tools list");
  EXPECT_EQ(rows[2].display_name, "full");
  EXPECT_EQ(rows[2].profile_home, root.string() + "/profiles/full");
  EXPECT_EQ(rows[2].tools_command, "tovrin --profile full tools list");
  EXPECT_EQ(rows[2].skills_root, root.string() + "/profiles/full/skills");
}

TEST(CliParityRoute, ProbesFailWithoutTheExecutableAndRowsStayComplete) {
  AdminServer server;
  ombrel::test::ScopedEnv env;
  for (const auto& [name, value] : server.env) env.set(name, value);
  env.set("PATH", server.auth_dir.str() + "/no-bin");
  EXPECT_EQ(server.refusal("GET", "/api/admin/cli-parity").substr(0, 3), "200");
  const auto refused = server.call("GET", "/api/admin/cli-parity", {}, {});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(Json::parse(refused.body)["error"],
            "Admin CLI parity inventory requires same-origin Origin or Referer header");

  const Json p = server.ok("GET", "/api/admin/cli-parity");
  EXPECT_EQ(p["tovrin_home"], server.layout->root());
  ASSERT_GE(p["profiles"].size(), 1u);
  EXPECT_EQ(p["profiles"][0]["profile"], "default");
  for (const char* probe : {"tools_list", "plugins_list", "mcp_list"}) {
    EXPECT_EQ(p[probe]["ok"], false) << probe;
    EXPECT_NE(p[probe]["stderr"].get<std::string>().find("(os error 2)"), std::string::npos) << p[probe];
  }
  EXPECT_EQ(p["tools_list"]["command"], "tovrin tools list");
  ASSERT_EQ(p["fallbacks"].size(), 4u);
  for (const auto& group : p["fallbacks"]) EXPECT_NE(group["command"].get<std::string>().find('\n'), std::string::npos);
  EXPECT_EQ(p["fallbacks"][3]["command"],
            "tovrin mcp configure <server>\ntovrin mcp add <name> <command>\ntovrin mcp remove <name>\n"
            "tovrin mcp test <name>");
  EXPECT_EQ(p["restart_guidance"].size(), 3u);
}

}  // namespace
}  // namespace ombrel::admin::testing
