// Bot Chat through the real server binary over a platform HOME whose root
// profile holds a Bot Chat chain: the opened session is on disk before the
// reply (a SIGKILL right after it loses nothing), and a signed-in browser
// page opens it and finds it pinned among the sessions.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <cstdlib>
#include <map>
#include <string>

#include "support/child_process.hpp"
#include "support/fake_tovrin.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

namespace {

namespace ft = ombrel::test::fake_tovrin;
using ombrel::test::HttpClient;
using ombrel::test::HttpResponse;
using Json = nlohmann::json;

constexpr std::string_view kBotChatDefault = "bot-chat:local:default";

std::map<std::string, std::string> bot_chat_server_env(const ft::FakeTovrin& platform) {
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  return env;
}

const Json* bot_chat_session_in(const Json& sessions, std::string_view id) {
  if (!sessions.is_array()) return nullptr;
  for (const Json& s : sessions) {
    if (s.value("id", "") == id) return &s;
  }
  return nullptr;
}

Json bot_chat_platform_spec() { return {{"root", {{"state_db", {{"preset", "full"}, {"seed", {"bot_chat"}}}}}}}; }

TEST(BotChatServing, AnOpenedSessionSurvivesASigkill) {
  ft::FakeTovrin platform(bot_chat_platform_spec());
  ombrel::test::ServerLauncher server(bot_chat_server_env(platform));
  ASSERT_TRUE(server.start()) << server.child().err();
  {
    HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
    auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
    ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
    HttpResponse opened =
        http.post("/api/bot-chat/open", R"({"gateway_id":"local","profile_name":"default"})", op.guarded_json);
    ASSERT_EQ(opened.status, 200) << opened.body;
    EXPECT_EQ(Json::parse(opened.body)["tovrin_session_id"], "bc-c2");
  }
  server.child().send_signal(SIGKILL);
  server.child().wait(std::chrono::seconds(30));

  ASSERT_TRUE(server.start()) << server.child().err();
  HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
  auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty());
  HttpResponse listed = http.get("/api/sessions", op.guarded);
  ASSERT_EQ(listed.status, 200) << listed.body;
  const Json sessions = Json::parse(listed.body);
  const Json* session = bot_chat_session_in(sessions, kBotChatDefault);
  ASSERT_NE(session, nullptr) << listed.body;
  EXPECT_EQ((*session)["pinned"], true);
  EXPECT_EQ((*session)["tovrin_session_id"], "bc-c2");
}

TEST(BotChatServing, ABrowserPageOpensBotChatAndFindsItPinned) {
  const std::string chromium = ombrel::test::find_program("chromium");
  const std::string node = ombrel::test::find_program("node");
  if (chromium.empty() || node.empty()) GTEST_SKIP() << "chromium or node is missing; run scripts/install-deps";

  ft::FakeTovrin platform(bot_chat_platform_spec());
  ombrel::test::ServerLauncher server(bot_chat_server_env(platform));
  ASSERT_TRUE(server.start()) << server.child().err();

  ombrel::test::TempDir browser_home;
  const std::string base = "http://localhost:" + std::to_string(server.port());
  ombrel::test::ChildProcess driver(node,
                                    {ombrel::test::source_dir() + "/tests/integration/browser_bot_chat.js", base,
                                     "dummy-operator-password", "default", chromium},
                                    {{"PATH", std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"},
                                     {"HOME", browser_home.str()}});
  auto status = driver.wait(std::chrono::seconds(120));
  ASSERT_TRUE(status && status->code == 0) << driver.err() << "\n" << server.child().err();
  const Json seen = Json::parse(driver.out());
  ASSERT_EQ(seen["bots"]["status"], 200) << seen.dump();
  EXPECT_EQ(seen["bots"]["body"]["contract_version"], "ombrel.peer-messaging.v1");
  ASSERT_EQ(seen["opened"]["status"], 200) << seen.dump();
  EXPECT_EQ(seen["opened"]["body"]["id"], kBotChatDefault);
  EXPECT_EQ(seen["opened"]["body"]["pinned"], true);
  ASSERT_EQ(seen["sessions"]["status"], 200) << seen.dump();
  const Json* session = bot_chat_session_in(seen["sessions"]["body"], kBotChatDefault);
  ASSERT_NE(session, nullptr) << seen.dump();
  EXPECT_EQ((*session)["pinned"], true);
  EXPECT_EQ((*session)["name"], "Bot Chat");
}

}  // namespace
