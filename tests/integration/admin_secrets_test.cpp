// A secret saved through the real server binary ends in HOME/.tovrin/.env
// and nowhere else: not in a reply, the server's output, the security audit
// ledger or any other file the server wrote.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"

namespace {

using ombrel::test::HttpClient;
using ombrel::test::ServerLauncher;
using Json = nlohmann::json;

std::string file_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(AdminSecretsServing, SavedValueStaysInTheSecretsFile) {
  const std::string value = "dummy-secret-4d1c8e0b92";
  ServerLauncher server({{"AUTH_OPERATOR_USERNAME", "operator"}, {"AUTH_PASSWORD", "dummy-operator-password"}});
  ASSERT_TRUE(server.start()) << server.child().err();
  std::string replies;
  {
    HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
    auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
    ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
    auto saved = http.post("/api/tovrin/secrets",
                           Json{{"key", "APP_TOKEN"}, {"value", value}, {"label", "Desk-assistant key"}}.dump(),
                           op.guarded_json);
    ASSERT_EQ(saved.status, 200) << saved.body;
    replies += saved.body;
    // The answer is the key's catalogue view, through the reply boundary.
    const Json view = Json::parse(saved.body)["secret"];
    ASSERT_TRUE(view.is_object()) << saved.body;
    EXPECT_EQ(view["key"], "APP_TOKEN");
    EXPECT_EQ(view["label"], "Desk-assistant key");
    EXPECT_EQ(view["present"], true);
    auto deleted = http.request("DELETE", "/api/tovrin/secrets/OTHER_KEY", op.guarded);
    ASSERT_EQ(deleted.status, 200) << deleted.body;
    replies += deleted.body;
    const Json gone = Json::parse(deleted.body)["secret"];
    ASSERT_TRUE(gone.is_object()) << deleted.body;
    EXPECT_EQ(gone["key"], "OTHER_KEY");
    EXPECT_EQ(gone["present"], false);
    auto refused = http.post("/api/tovrin/secrets", Json{{"key", "APP_TOKEN"}, {"value", value + "\r"}}.dump(),
                             op.guarded_json);
    EXPECT_EQ(refused.status, 400);
    replies += refused.body;
    auto listed = http.get("/api/tovrin/secrets", op.guarded);
    EXPECT_EQ(listed.status, 200) << listed.body;
    EXPECT_NE(listed.body.find("\"APP_TOKEN\""), std::string::npos);
    replies += listed.body;
  }
  ASSERT_TRUE(server.stop());
  const std::filesystem::path env_file = server.home() + "/.tovrin/.env";
  EXPECT_EQ(file_text(env_file), "APP_TOKEN=" + value + "\n");
  EXPECT_EQ(replies.find(value), std::string::npos);
  EXPECT_EQ(server.child().out().find(value), std::string::npos);
  EXPECT_EQ(server.child().err().find(value), std::string::npos);
  bool ledger_seen = false;
  for (const auto& e : std::filesystem::recursive_directory_iterator(server.tree().path())) {
    if (!e.is_regular_file() || e.path() == env_file) continue;
    const std::string text = file_text(e.path());
    if (e.path().filename() == "ombrel-security-audit.jsonl") {
      ledger_seen = true;
      EXPECT_NE(text.find("secret.create"), std::string::npos) << text;
    }
    EXPECT_EQ(text.find(value), std::string::npos) << e.path();
  }
  EXPECT_TRUE(ledger_seen);
}

}  // namespace
