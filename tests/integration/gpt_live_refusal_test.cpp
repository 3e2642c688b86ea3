// The ChatGPT voice start of the server as built: no backend is installed,
// so an allowed caller is refused at the backend stage, and the refusal
// reaches standard error as exactly one collector line.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>
#include <vector>

#include "core/crypto/crypto.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"

namespace {

using ombrel::test::HttpClient;
using ombrel::test::ServerLauncher;

std::vector<std::string> voice_broker_lines(const std::string& err) {
  std::vector<std::string> out;
  std::istringstream lines(err);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("voice_broker") != std::string::npos) out.push_back(line);
  }
  return out;
}

TEST(GptLiveRefusal, TheServerWritesOneCollectorLinePerRefusedStart) {
  ServerLauncher server({{"AUTH_OPERATOR_USERNAME", "operator"},
                         {"AUTH_PASSWORD", "dummy-operator-password"},
                         {"OM_GPT_LIVE_VOICE_ENABLED", "true"},
                         {"OM_GPT_LIVE_VOICE_ALLOWED_IDENTITY", R"({"provider":"password","sub":"password:operator"})"}});
  ASSERT_TRUE(server.start()) << server.child().err();
  HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
  auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

  const nlohmann::json offer = {{"sdp", "v=0\r\n"}, {"voice", "sol"}, {"language", "en"}, {"delegation", false}};
  auto reply = http.request("POST", "/api/collection/voice/sessions", op.guarded_json, offer.dump());
  EXPECT_EQ(reply.status, 503) << reply.body;
  EXPECT_EQ(nlohmann::json::parse(reply.body)["reason"], "upstream_task_execution_not_prevented");
  server.stop();

  const auto lines = voice_broker_lines(server.child().err());
  ASSERT_EQ(lines.size(), 1u) << server.child().err();
  const std::string prefix = "voice_broker stage=backend_config elapsed_bucket=lt_1s request_id=";
  ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  EXPECT_TRUE(ombrel::core::is_uuid_text(lines[0].substr(prefix.size()))) << lines[0];
}

}  // namespace
