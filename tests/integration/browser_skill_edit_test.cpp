// An operator edits a skill file from a real browser against the real server
// binary: headless Chromium signs in, reads a SKILL.md holding a path and a
// dummy token, saves it back unchanged (refused: the token is masked in what
// it read), then saves it without the masked line; the file on disk keeps
// the path byte for byte and the token never reaches the page.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "support/child_process.hpp"
#include "support/fake_tovrin.hpp"
#include "support/server_launcher.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

constexpr std::string_view kToken = "sk-dummy0123456789abcdef";

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(BrowserSkillEdit, SavingWhatThePageReadNeverWritesTheMask) {
  const std::string chromium = ombrel::test::find_program("chromium");
  const std::string node = ombrel::test::find_program("node");
  if (chromium.empty() || node.empty()) GTEST_SKIP() << "chromium or node is missing; run scripts/install-deps";

  const std::string kept = "---\nname: deploy\ndescription: Deploys the site\n---\n# Deploy\n\n"
                           "Run /srv/site/bin/deploy.sh --config /etc/site/deploy.json\n";
  const std::string secret = "export DEPLOY_KEY=" + std::string(kToken) + "\n";
  ft::FakeTovrin platform(Json{{"skills", {{"home", {{"ops/deploy/SKILL.md", kept + secret}}}}}});
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();

  ombrel::test::TempDir browser_home;
  const std::string base = "http://localhost:" + std::to_string(server.port());
  ombrel::test::ChildProcess driver(node,
                                    {ombrel::test::source_dir() + "/tests/integration/browser_skill_edit.js", base,
                                     "dummy-operator-password", "ops/deploy", "SKILL.md", chromium},
                                    {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                                     {"HOME", browser_home.str()}});
  auto status = driver.wait(std::chrono::seconds(120));
  ASSERT_TRUE(status && status->code == 0) << driver.err() << "\n" << server.child().err();
  const Json seen = Json::parse(driver.out());
  EXPECT_EQ(seen["landed"], "/");
  ASSERT_EQ(seen["listed"]["status"], 200) << seen.dump();
  ASSERT_EQ(seen["listed"]["body"].size(), 1u) << seen.dump();
  EXPECT_EQ(seen["listed"]["body"][0]["name"], "ops/deploy");
  EXPECT_EQ(seen["listed"]["body"][0]["description"], "Deploys the site");

  ASSERT_EQ(seen["read"]["status"], 200) << seen.dump();
  const std::string content = seen["read"]["body"]["content"];
  EXPECT_TRUE(content.starts_with(kept)) << content;
  EXPECT_EQ(seen.dump().find(kToken), std::string::npos);

  const std::filesystem::path file = platform.home().tovrin_home / "skills" / "ops" / "deploy" / "SKILL.md";
  EXPECT_EQ(seen["unchanged"]["status"], 409) << seen.dump();
  EXPECT_EQ(seen["unchanged"]["body"]["error"], "Skill file content contains redacted text; edit it on disk");
  ASSERT_EQ(seen["saved"]["status"], 200) << seen.dump();
  EXPECT_EQ(seen["saved"]["body"]["ok"], true);
  EXPECT_EQ(file_text(file), kept);
}

}  // namespace
