// The gateway service action from a real browser against the real server
// binary: headless Chromium signs in at the public URL as the approver, and
// the page asks for the gateway's status and shows the cleaned reply; a page
// of another origin posting the same request with the browser's cookies is
// refused, and no command starts for it.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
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

TEST(BrowserGatewayAction, SignedInPageShowsTheStatusAForeignPageIsRefused) {
  const std::string chromium = ombrel::test::find_program("chromium");
  const std::string node = ombrel::test::find_program("node");
  if (chromium.empty() || node.empty()) GTEST_SKIP() << "chromium or node is missing; run scripts/install-deps";

  ft::FakeTovrin platform(Json{{"root", {{"state_db", false}, {"gateway", {{"running", true}, {"pid", 4242}}}}}});
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["OMBREL_DATA_DIR"] = platform.home().home.string() + "/data";
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  env["OMBREL_APPROVAL_ALLOWED_EMAILS"] = "operator@localhost";
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();

  // Password mode's public URL names the served port on localhost.
  const std::string base = "http://localhost:" + std::to_string(server.port());
  ombrel::test::TempDir browser_home;
  ombrel::test::ChildProcess driver(
      node,
      {ombrel::test::source_dir() + "/tests/integration/browser_gateway_action.js", base, "dummy-operator-password",
       chromium},
      {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"}, {"HOME", browser_home.str()}});
  auto status = driver.wait(std::chrono::seconds(120));
  ASSERT_TRUE(status && status->code == 0) << driver.err() << "\n" << server.child().err();
  const Json seen = Json::parse(driver.out());

  ASSERT_EQ(seen["own"]["status"], 200) << seen.dump();
  EXPECT_EQ(Json::parse(seen["own"]["shown"].get<std::string>()),
            (Json{{"ok", true},
                  {"action", "gateway status"},
                  {"message", "command completed"},
                  {"stdout", "Gateway for default: running (PID 4242)"},
                  {"stderr", ""}}));
  EXPECT_EQ(seen["foreign"]["status"], 403) << seen.dump();
  EXPECT_EQ(seen["foreign"]["title"], "sent:opaque") << seen.dump();
  // Only the signed-in page's command ran.
  EXPECT_EQ(ft::read_calls(platform.home(), "cli", "call").size(), 1u);
}

}  // namespace
