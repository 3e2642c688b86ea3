// Review-comment links through the server binary, against the code host
// under its own name: the server's constant REST origin
// (https://api.github.com) is reached through the test proxy, which tunnels
// only api.github.com:443, to the stand-in serving TLS with a certificate
// from the test authority the server is told to trust. Nothing leaves the
// machine.

#include "support/codehost_fake.hpp"
#include "support/http_client.hpp"
#include "support/operator_sign_in.hpp"
#include "support/provider_fakes.hpp"
#include "support/server_launcher.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <map>
#include <string>

using ombrel::test::HttpClient;
using ombrel::test::ServerLauncher;
using Json = nlohmann::json;

namespace {

const std::string kLink = "https://github.com/acme/widgets/pull/7#discussion_r45";
const std::string kMissingLink = "https://github.com/acme/widgets/pull/7#discussion_r46";

// The stamp is the server's real time: checked for its form, then taken over.
void take_stamp(const Json& reply, Json& expected) {
  const std::string stamp = reply["context"].value("updated_at", "");
  EXPECT_TRUE(stamp.ends_with("+00:00") && stamp.size() >= 25) << stamp;
  expected["context"]["updated_at"] = stamp;
}

TEST(ReviewCommentsServing, AResolvedCommentAndAMissingOneComparedWhole) {
  ombrel::test::CodehostFake host(/*tls=*/true);
  host.set({{"token", "dummy-github-token"},
            {"comments",
             {{"/repos/acme/widgets/pulls/comments/45",
               {{"user", {{"login", "octo"}}},
                {"body", "Rename this."},
                {"path", "src/a.cpp"},
                {"line", 12},
                {"original_line", 10},
                {"diff_hunk", "@@ -1 +1 @@\n-a\n+b"},
                {"outdated", false},
                {"original_commit_id", "abc123"}}}}}});
  ombrel::test::ProviderFakeProcess proxy(
      "connect_proxy.py", {"--map", "api.github.com:443=127.0.0.1:" + std::to_string(host.port())});
  ServerLauncher server(std::map<std::string, std::string>{
      {"AUTH_OPERATOR_USERNAME", "operator"},
      {"AUTH_PASSWORD", "dummy-operator-password"},
      {"GITHUB_TOKEN", "dummy-github-token"},
      {"OMBREL_TLS_CA_FILE", ombrel::test::TestTlsFiles::get().ca.string()},
      {"https_proxy", "http://127.0.0.1:" + std::to_string(proxy.port())},
  });
  ASSERT_TRUE(server.start()) << server.child().err();
  HttpClient browser("127.0.0.1", server.port(), std::chrono::seconds(60));
  const auto op = ombrel::test::sign_in_operator(browser, server.port(), "operator", "dummy-operator-password");
  ASSERT_FALSE(op.cookie.empty()) << op.login.status << " " << op.login.body;

  const auto resolved = browser.post("/api/review-comments/resolve",
                                     Json{{"review_task_id", "task-1"}, {"raw_url", kLink}, {"expected_head_sha", "abc123"}}.dump(),
                                     op.guarded_json);
  ASSERT_EQ(resolved.status, 200) << resolved.body;
  const Json got = Json::parse(resolved.body);
  Json expected = {
      {"ok", true},
      {"error", nullptr},
      {"context",
       {{"id", "45"},
        {"kind", "pull_review"},
        {"canonical_url", "https://github.com/acme/widgets/pull/7"},
        {"repo", "acme/widgets"},
        {"pull_request_number", 7},
        {"issue_number", nullptr},
        {"comment_id", "45"},
        {"author", "octo"},
        {"body", "Rename this."},
        {"path", "src/a.cpp"},
        {"line_start", 12},
        {"line_end", 10},
        {"original_line", 10},
        {"diff_hunk", "@@ -1 +1 @@\n-a\n+b"},
        {"outdated", false},
        {"head_sha", "abc123"},
        {"state", "resolved"},
        {"raw_url", "https://github.com/acme/widgets/pull/7#discussion_r45"},
        {"error_code", nullptr},
        {"error_message", nullptr},
        {"formatted_context",
         "<<REVIEW_COMMENT_CONTEXT>>\nkind=pull_review\ncanonical_url=https://github.com/acme/widgets/pull/7\n"
         "pull_request_number=7\ncomment_id=45\nauthor=octo\nrepo=acme/widgets<<COMMENT_BODY>>\nRename this.\n"
         "<</COMMENT_BODY>>\n<<DIFF_HUNK>>\n@@ -1 +1 @@\n-a\n+b\n<</DIFF_HUNK>>\n<<IMMUTABLE_HEAD>>\nabc123\n"
         "<</IMMUTABLE_HEAD>>\n<<OUTDATED>>\nfalse\n<</OUTDATED>>\n<<LOCATION>>\npath=src/a.cpp | line_start=12 | "
         "line_end=10 | original_line=10\n<</LOCATION>>\n<</REVIEW_COMMENT_CONTEXT>>"}}}};
  take_stamp(got, expected);
  EXPECT_EQ(got, expected) << got.dump(1);

  const auto missing = browser.post("/api/review-comments/resolve",
                                    Json{{"review_task_id", "task-1"}, {"raw_url", kMissingLink}}.dump(), op.guarded_json);
  ASSERT_EQ(missing.status, 200) << missing.body;
  const Json fallback = Json::parse(missing.body);
  const std::string body = "Resolved GitHub comment unavailable. Preserve the original input for retry: " + kMissingLink;
  Json expected_fallback = {
      {"ok", false},
      {"error", "GitHub comment not found"},
      {"context",
       {{"id", kMissingLink},
        {"kind", "pull_review"},
        {"canonical_url", "https://github.com/github.com/acme"},
        {"repo", "https://github.com/github.com/acme"},
        {"pull_request_number", nullptr},
        {"issue_number", nullptr},
        {"comment_id", kMissingLink},
        {"author", "unknown"},
        {"body", body},
        {"path", nullptr},
        {"line_start", nullptr},
        {"line_end", nullptr},
        {"original_line", nullptr},
        {"diff_hunk", nullptr},
        {"outdated", nullptr},
        {"head_sha", ""},
        {"state", "fallback"},
        {"raw_url", kMissingLink},
        {"error_code", "github-not-found"},
        {"error_message", "GitHub comment not found"},
        {"formatted_context",
         "<<REVIEW_COMMENT_CONTEXT>>\nkind=pull_review\ncanonical_url=https://github.com/github.com/acme\ncomment_id=" +
             kMissingLink + "\nauthor=unknown\nrepo=https://github.com/github.com/acme<<COMMENT_BODY>>\n" + body +
             "\n<</COMMENT_BODY>>\n<</REVIEW_COMMENT_CONTEXT>>"}}}};
  take_stamp(fallback, expected_fallback);
  EXPECT_EQ(fallback, expected_fallback) << fallback.dump(1);

  const auto calls = host.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["path"], "/repos/acme/widgets/pulls/comments/45");
  EXPECT_EQ(calls[1]["path"], "/repos/acme/widgets/pulls/comments/46");
  for (const Json& call : proxy.calls()) EXPECT_EQ(call["target"], "api.github.com:443");
  EXPECT_FALSE(proxy.calls().empty());
}

}  // namespace
