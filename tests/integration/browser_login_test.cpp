// A real browser signs in: headless Chromium (installed by
// scripts/install-deps) loads GET /login, submits the password form, lands
// signed in and reads GET /api/auth/me from the page; once on a launched
// server, once as README.md tells a newcomer (scripts/run-server, then the
// address it prints).

#include "support/child_process.hpp"
#include "support/fake_tovrin.hpp"
#include "support/server_launcher.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include "support/test_paths.hpp"

namespace {

std::string password_in(const std::string& data_dir) {
  std::ifstream credentials(data_dir + "/operator-credentials.txt");
  std::string password;
  for (std::string line; std::getline(credentials, line);) {
    if (line.starts_with("password=")) password = line.substr(9);
  }
  return password;
}

// Signs in at `base` through the login page in headless Chromium and checks
// what the page saw.
void sign_in_in_a_browser(const std::string& base, const std::string& password) {
  const std::string chromium = ombrel::test::find_program("chromium");
  const std::string node = ombrel::test::find_program("node");
  ombrel::test::TempDir home;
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

bool have_a_browser() { return !ombrel::test::find_program("chromium").empty() && !ombrel::test::find_program("node").empty(); }

}  // namespace

TEST(BrowserLogin, PasswordFormSignsIn) {
  if (!have_a_browser()) GTEST_SKIP() << "chromium or node is missing; run scripts/install-deps";
  ombrel::test::ServerLauncher server;
  ASSERT_TRUE(server.start()) << server.child().err();
  const std::string password = password_in(server.data_dir());
  ASSERT_FALSE(password.empty());
  sign_in_in_a_browser("http://localhost:" + std::to_string(server.port()), password);
}

// README.md literally: scripts/run-server with nothing set but a data folder,
// a port and the demonstration platform's folder (a test may not write into
// the checkout or take port 8080), then the address the server prints.
TEST(BrowserLogin, TheAddressTheServerPrintsSignsIn) {
  if (!have_a_browser()) GTEST_SKIP() << "chromium or node is missing; run scripts/install-deps";
  ombrel::test::TempDir tree;
  ombrel::test::PortReservation reservation;
  const std::filesystem::path data = tree.path() / "data";
  ombrel::test::ChildProcess server(
      ombrel::test::source_dir() + "/scripts/run-server", {ombrel::test::server_binary()},
      {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
       {"HOME", tree.str()},
       {"OMBREL_DATA_DIR", data.string()},
       {"OMBREL_DEMO_DIR", (tree.path() / "demo").string()},
       {"OMBREL_API_PORT", std::to_string(reservation.port())},
       {"OMBREL_WORKER_THREADS", "2"}});
  ASSERT_TRUE(server.wait_for_stderr(" in a browser\n", std::chrono::seconds(60))) << server.err();
  const std::regex printed(R"(Open (\S+) in a browser)");
  std::smatch found;
  ASSERT_TRUE(std::regex_search(server.err(), found, printed)) << server.err();
  const std::string address = found[1];
  EXPECT_EQ(address, "http://localhost:" + std::to_string(reservation.port()));
  const std::string password = password_in(data.string());
  ASSERT_FALSE(password.empty()) << server.err();
  sign_in_in_a_browser(address, password);
  server.send_signal(SIGTERM);
  EXPECT_TRUE(server.wait(std::chrono::seconds(30)));
  // The demonstration's processes have no lifetime cap of their own.
  if (std::ifstream fixture(tree.path() / "demo/fixture.json"); fixture) {
    ombrel::test::fake_tovrin::end_fakes(ombrel::test::fake_tovrin::fake_home_of(nlohmann::json::parse(fixture)));
  }
}
