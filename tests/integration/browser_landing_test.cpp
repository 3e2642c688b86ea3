// The landing page a newcomer meets at the printed address (web/index.html),
// in headless Chromium under the headers the service sends: signed out it
// leads to the sign-in page; signed in it names the operator, lists the
// agents and signs out again.

#include "support/child_process.hpp"
#include "support/fake_tovrin.hpp"
#include "support/server_launcher.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>

namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;

bool landing_browser_available() {
  return !ombrel::test::find_program("chromium").empty() && !ombrel::test::find_program("node").empty();
}

bool landing_lists(const Json& list, const std::string& item) {
  for (const Json& entry : list) {
    if (entry.is_string() && entry.get<std::string>().find(item) != std::string::npos) return true;
  }
  return false;
}

TEST(BrowserLanding, SignedOutLeadsToSignInAndSignedInShowsTheOperatorAndTheAgents) {
  if (!landing_browser_available()) GTEST_SKIP() << "chromium or node is missing; run scripts/install-deps test";
  // The demonstration platform's agents, with the lifetime cap tests keep.
  ft::FakeTovrin platform(Json{{"lifetime", 120}}, "demo");
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["OMBREL_DIST_DIR"] = ombrel::test::source_dir() + "/web";
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();
  const std::string password = server.operator_password();
  ASSERT_FALSE(password.empty()) << server.child().err();

  ombrel::test::TempDir browser_home;
  ombrel::test::ChildProcess driver(
      ombrel::test::find_program("node"),
      {ombrel::test::source_dir() + "/tests/integration/browser_landing.js",
       "http://localhost:" + std::to_string(server.port()), password, ombrel::test::find_program("chromium")},
      {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}, {"HOME", browser_home.str()}});
  auto status = driver.wait(std::chrono::seconds(120));
  ASSERT_TRUE(status && status->code == 0) << driver.err();
  const Json seen = Json::parse(driver.out());

  const Json& out = seen["signed_out"];
  EXPECT_TRUE(out["signed_out"]);
  EXPECT_FALSE(out["signed_in"]);
  EXPECT_EQ(out["sign_in_href"], "/login?next=%2F");
  EXPECT_NE(out["text"].get<std::string>().find("Tovrin agent platform"), std::string::npos) << out["text"];
  EXPECT_EQ(seen["login_title"], "Ombrel Login");
  EXPECT_EQ(seen["landed"], "/");

  const Json& in = seen["signed_in"];
  EXPECT_TRUE(in["signed_in"]);
  EXPECT_FALSE(in["signed_out"]);
  EXPECT_NE(in["who"].get<std::string>().find("operator"), std::string::npos) << in["who"];
  EXPECT_TRUE(in["agents_note"].is_null()) << in["agents_note"];
  EXPECT_EQ(in["agents"].size(), 4u) << in["agents"];
  for (const char* agent : {"Kivo", "researcher", "writer", "ops"}) EXPECT_TRUE(landing_lists(in["agents"], agent)) << agent;
  EXPECT_TRUE(landing_lists(in["links"], "/api/agents")) << in["links"];
  EXPECT_NE(in["text"].get<std::string>().find("API overview"), std::string::npos) << in["text"];

  EXPECT_TRUE(seen["after_sign_out"]["signed_out"]);
  EXPECT_TRUE(seen["after_sign_out"]["agents"].empty()) << "nothing of the operator's is left in the page";
  EXPECT_EQ(seen["me_after_sign_out"], 401);
  EXPECT_TRUE(seen["problems"].empty()) << seen["problems"];
  server.stop();
}

}  // namespace
