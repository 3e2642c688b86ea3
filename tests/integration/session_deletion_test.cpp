// DELETE /api/sessions/:session_id against the real server binary on the
// stand-in's platform: the child gets the service's environment without its
// secrets, and a hung deletion is stopped at the (scaled) deadline.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using ombrel::test::HttpClient;
using ombrel::test::HttpResponse;
using ombrel::test::ServerLauncher;
using Json = nlohmann::json;

// The server's environment on the stand-in's platform; the duration scale
// sets the deletion deadline (60 s times the scale).
std::map<std::string, std::string> server_env(const ft::FakeTovrin& platform, const std::string& scale) {
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  env["OMBREL_TEST_DURATION_SCALE"] = scale;
  return env;
}

TEST(SessionDeletionServing, TheChildRunsWithoutSecretsAndWithinTheDeadline) {
  ft::FakeTovrin platform(Json{
      {"root", {{"state_db", {{"preset", "full"}, {"sessions", Json::array({{{"id", "s1"}}, {{"id", "s2"}}})}}}}}});
  {
    // The whole deadline for a deletion that succeeds, however busy the machine.
    ServerLauncher server(server_env(platform, "1"));
    ASSERT_TRUE(server.start()) << server.child().err();
    HttpClient browser("127.0.0.1", server.port(), std::chrono::seconds(90));
    const auto op = ombrel::test::sign_in_operator(browser, server.port(), "operator", "dummy-operator-password");
    ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

    HttpResponse deleted = browser.request("DELETE", "/api/sessions/native:default:s1", op.guarded);
    ASSERT_EQ(deleted.status, 204) << deleted.body;
    auto calls = ft::read_calls(platform.home(), "interp", "call");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0]["env"]["PYTHONPATH"], platform.home().install.string());
    EXPECT_FALSE(calls[0]["env"].contains("AUTH_PASSWORD"));
    EXPECT_EQ(calls[0]["env"]["HOME"], platform.home().home.string());
    auto rows = ft::state_db_dump(platform.home().tovrin_home / "state.db")["tables"]["sessions"];
    ASSERT_EQ(rows.size(), 1u) << "the platform's SessionDB deleted the row";
  }

  // A deletion that hangs is ended at the scaled deadline (3 s).
  ServerLauncher server(server_env(platform, "0.05"));
  ASSERT_TRUE(server.start()) << server.child().err();
  HttpClient browser("127.0.0.1", server.port(), std::chrono::seconds(30));
  const auto op = ombrel::test::sign_in_operator(browser, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
  ft::set_rules(platform.home(), Json::array({{{"id", "hang"},
                                               {"surface", "module"},
                                               {"match", {{"module", "tovrin_state"}, {"function", "delete_session"}}},
                                               {"do", {{"hang", true}}}}}));
  HttpResponse hung = browser.request("DELETE", "/api/sessions/native:default:s2", op.guarded);
  EXPECT_EQ(hung.status, 500);
  EXPECT_EQ(hung.body, R"({"error":"Tovrin session deletion failed"})");
  server.stop();
  EXPECT_NE(server.child().err().find("[sessions] native session deletion timed out after 3s"), std::string::npos)
      << server.child().err();
}

}  // namespace
