// Secrets of the shapes that platform files hold (newer vendor keys, cloud
// key pairs, key blocks, chat tokens, quoted JSON members) planted in a skill
// and in a managed file never reach the operator through the server binary:
// not in the skills listing, the skill file, or the file preview. And the
// try-a-text route gives a text that a second try leaves as it is.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/fake_tovrin.hpp"
#include "support/file_tree.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/server_launcher.hpp"

namespace secret_shapes {
namespace {

namespace ft = ombrel::test::fake_tovrin;
using Json = nlohmann::json;
using ombrel::test::HttpClient;

// What must not come out, and the text that plants each in a file.
const std::vector<std::string> kSecretParts = {
    "Ab3_dE-fGh1jK2lMn0pQrStUvWx", "IOSFODNN7EXAMPLE", "wJalrXUtnFEMI", "b3BlbnNzaC1rZXktdjEAAAAA",
    "live 9f8e7d6c5b4a",           "AbCdEfGhIjKl",
};
const std::string kPlanted =
    "Model key: sk-proj-Ab3_dE-fGh1jK2lMn0pQrStUvWx\n"
    "Cloud: AKIAIOSFODNN7EXAMPLE\n"
    "aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY\n"
    "-----BEGIN OPENSSH PRIVATE KEY-----\n"
    "b3BlbnNzaC1rZXktdjEAAAAA\n"
    "-----END OPENSSH PRIVATE KEY-----\n"
    "settings {\"api_key\": \"live 9f8e7d6c5b4a\", \"region\": \"eu\"}\n"
    "chat xoxb-123456789012-1234567890123-AbCdEfGhIjKl\n";

void expect_none_shown(const std::string& body, const std::string& where) {
  for (const std::string& part : kSecretParts) {
    EXPECT_EQ(body.find(part), std::string::npos) << where << " shows " << part << ": " << body;
  }
}

TEST(SecretShapes, NeverShownAndTriedTextsSettle) {
  const std::string skill = "---\nname: deploy\ndescription: Deploys with sk-proj-Ab3_dE-fGh1jK2lMn0pQrStUvWx and "
                            "AKIAIOSFODNN7EXAMPLE\n---\n# Deploy\n\n" +
                            kPlanted;
  ft::FakeTovrin platform(Json{{"skills", {{"home", {{"ops/deploy/SKILL.md", skill}}}}}});
  const ombrel::test::FileTree tree(platform.home().home);
  tree.file("work/docs/keys.md", kPlanted);
  tree.file(".tovrin/ombrel-files.json", R"({"version":1,"roots":[{"id":"docs","label":"Docs","path":")" +
                                             tree.path("work/docs") + R"(","kind":"project"}]})");
  std::map<std::string, std::string> env(platform.env().begin(), platform.env().end());
  env["AUTH_OPERATOR_USERNAME"] = "operator";
  env["AUTH_PASSWORD"] = "dummy-operator-password";
  ombrel::test::ServerLauncher server(env);
  ASSERT_TRUE(server.start()) << server.child().err();

  HttpClient http("127.0.0.1", server.port(), std::chrono::seconds(60));
  const auto op = ombrel::test::sign_in_operator(http, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;
  const ombrel::test::HeaderList session = {{"Cookie", op.cookie}};

  const auto listed = http.get("/api/skills", session);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("Deploys with [REDACTED] and [REDACTED]"), std::string::npos) << listed.body;
  expect_none_shown(listed.body, "the listing");

  const auto read = http.get("/api/skills/ops%2Fdeploy/files/SKILL.md", session);
  ASSERT_EQ(read.status, 200) << read.body;
  const std::string content = Json::parse(read.body)["content"];
  EXPECT_NE(content.find("settings {\"api_key\": \"[REDACTED]\", \"region\": \"eu\"}"), std::string::npos) << content;
  expect_none_shown(read.body, "the skill file");

  const auto preview = http.get(
      "/api/files/preview?gateway_id=local&profile_name=default&root_id=docs&relative_path=keys.md", session);
  ASSERT_EQ(preview.status, 200) << preview.body;
  EXPECT_NE(preview.body.find("Cloud: [REDACTED]"), std::string::npos) << preview.body;
  expect_none_shown(preview.body, "the preview");

  // The rules' marker ends a new path ("/[REDACTED];/"), which the same try
  // masks too: trying the result again changes nothing.
  const auto tried = http.post("/api/redaction", Json{{"text", "/APIKEY // :H;/"}, {"path_policy", "basename"}}.dump(),
                               op.guarded_json);
  ASSERT_EQ(tried.status, 200) << tried.body;
  const Json outcome = Json::parse(tried.body);
  EXPECT_EQ(outcome["value"], "");
  EXPECT_EQ(outcome["matches"], 1);
  EXPECT_EQ(outcome["paths_masked"], 2);
  EXPECT_EQ(outcome["truncated"], false);
}

}  // namespace
}  // namespace secret_shapes
