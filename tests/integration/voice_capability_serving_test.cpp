// The voice capability report and the providers' address settings against the
// real server binary: every layer a browser's request passes, the reply
// boundary included.

#include "support/child_process.hpp"
#include "support/http_client.hpp"
#include "support/server_launcher.hpp"
#include "support/temp_dir.hpp"
#include "support/test_paths.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using ombrel::test::HttpClient;
using ombrel::test::HttpResponse;
using ombrel::test::ServerLauncher;

TEST(VoiceCapabilityServing, ReportThroughEveryLayer) {
  ServerLauncher server({{"OM_GPT_LIVE_VOICE_ENABLED", "true"},
                         {"OM_GPT_LIVE_VOICE_ALLOWED_IDENTITY", R"({"provider": "password", "sub": "password:operator"})"},
                         {"XAI_API_KEY", "xai-test-key"}});
  ASSERT_TRUE(server.start()) << server.child().err();
  HttpClient browser("127.0.0.1", server.port());
  EXPECT_EQ(browser.get("/api/collection/voice/capability", {}).status, 401);

  const std::string origin = "http://localhost:" + std::to_string(server.port());
  HttpResponse login =
      browser.post("/auth/login/password", "username=operator&password=" + server.operator_password(),
                   {{"content-type", "application/x-www-form-urlencoded"}, {"origin", origin}});
  const std::string cookie = login.cookie("ombrel_session");
  ASSERT_FALSE(cookie.empty()) << login.status;

  HttpResponse report = browser.get("/api/collection/voice/capability", {{"cookie", cookie}});
  ASSERT_EQ(report.status, 200) << report.body;
  EXPECT_EQ(report.header("content-type"), "application/json");
  EXPECT_EQ(report.body,
            R"({"providers":{"gemini":{"configured":false,"source":null,"error":null},)"
            R"("xai":{"configured":true,"source":"api_key","error":null}},"supported":false,"eligible":false,)"
            R"("enabled":true,"gate_configured":false,"authenticated":true,"upstream_auth_status":"unverified",)"
            R"("auth_status":"authenticated","usage_status":"unavailable",)"
            R"("reason":"upstream_task_execution_not_prevented"})");
  EXPECT_EQ(report.body.find("xai-test-key"), std::string::npos);
}

TEST(VoiceCapabilityServing, AProviderAddressThatIsNotHttpsRefusesTheStart) {
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
           {"OMBREL_XAI_API_URL", "http://api.x.ai"},
           {"OMBREL_GEMINI_API_URL", "ftp://127.0.0.1/"},
       }) {
    ServerLauncher server({{name, value}});
    EXPECT_FALSE(server.start()) << name;
    auto status = server.child().wait(std::chrono::seconds(20));
    ASSERT_TRUE(status.has_value()) << name;
    EXPECT_EQ(status->code, 78) << server.child().err();
    EXPECT_NE(server.child().err().find("[FATAL] " + name + " must be"), std::string::npos) << server.child().err();
  }
}

// The ledger is checked before the voice settings are: a start that meets
// both says the ledger's line and ends with its status, as it always has.
TEST(VoiceCapabilityServing, AnUntrustedLedgerIsSaidBeforeARefusedVoiceSetting) {
  ombrel::test::TempDir dir;
  const std::string ledger = dir.str() + "/ombrel-security-audit.jsonl";
  dir.write("ombrel-security-audit.jsonl", "not a record\n");
  ServerLauncher server({{"OMBREL_XAI_API_URL", "http://api.x.ai"}, {"OMBREL_SECURITY_AUDIT_LOG", ledger}});
  EXPECT_FALSE(server.start());
  auto status = server.child().wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 1) << server.child().err();
  EXPECT_EQ(server.child().err().find("OMBREL_XAI_API_URL"), std::string::npos) << server.child().err();
}
