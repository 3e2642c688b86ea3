// A real browser signs in: headless Chromium (installed by
// scripts/install-deps) loads GET /login, submits the password form, lands
// signed in and reads GET /api/auth/me from the page.

#include "support/child_process.hpp"
#include "support/server_launcher.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include "support/test_paths.hpp"

namespace {

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t colon = dirs.find(':', start);
    const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

}  // namespace

TEST(BrowserLogin, PasswordFormSignsIn) {
  const std::string chromium = find_program("chromium");
  const std::string node = find_program("node");
  if (chromium.empty() || node.empty()) GTEST_SKIP() << "chromium or node is missing; run scripts/install-deps";

  ombrel::test::ServerLauncher server;
  ASSERT_TRUE(server.start()) << server.child().err();
  std::ifstream credentials(server.data_dir() + "/operator-credentials.txt");
  std::string password;
  for (std::string line; std::getline(credentials, line);) {
    if (line.starts_with("password=")) password = line.substr(9);
  }
  ASSERT_FALSE(password.empty());

  ombrel::test::TempDir home;
  const std::string base = "http://localhost:" + std::to_string(server.port());
  ombrel::test::ChildProcess driver(
      node, {ombrel::test::source_dir() + "/tests/integration/browser_login.js", base, password, chromium},
      {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}, {"HOME", home.str()}});
  auto status = driver.wait(std::chrono::seconds(120));
  ASSERT_TRUE(status && status->code == 0) << driver.err();
  auto seen = nlohmann::json::parse(driver.out());
  EXPECT_EQ(seen["title"], "Ombrel Login");
  EXPECT_EQ(seen["username"], "operator");
  EXPECT_EQ(seen["landed"], "/");
  EXPECT_EQ(seen["me"]["status"], 200);
  auto me = nlohmann::json::parse(seen["me"]["body"].get<std::string>());
  EXPECT_EQ(me["authenticated"], true);
  EXPECT_EQ(me["email"], "operator@localhost");
  bool session_cookie = false;
  for (const auto& cookie : seen["cookies"]) {
    if (cookie["name"] == "ombrel_session") {
      session_cookie = true;
      EXPECT_EQ(cookie["httpOnly"], true);
      EXPECT_EQ(cookie["sameSite"], "Lax");
    }
  }
  EXPECT_TRUE(session_cookie);
}
