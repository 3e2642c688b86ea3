// POST /api/review-comments/resolve through the router against the code
// host's stand-in (plain HTTP, its origin handed to the service as the REST
// base): the token rules, the failure table, redirects, the reply cap, the
// member and head rules, and the request exactly as the host sees it.
#include "review/resolve.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/routing/route_sets.hpp"
#include "http/routing/router.hpp"
#include "review/service.hpp"
#include "support/async.hpp"
#include "support/codehost_fake.hpp"
#include "support/service_context.hpp"

namespace ombrel::review {
namespace {

using Json = nlohmann::json;

const std::string kPullLink = "https://github.com/acme/widgets/pull/7#discussion_r45";
const std::string kPullPath = "/repos/acme/widgets/pulls/comments/45";
const std::string kIssueLink = "https://github.com/acme/widgets/pull/7#issuecomment-99";
const std::string kIssuePath = "/repos/acme/widgets/issues/comments/99";
// Dummy secrets of shapes the redaction rules know.
const std::string kDummyGithubToken = "ghp_ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const std::string kDummyApiKey = "sk-abcdefghijklmnopqrstuvwxyz0123";

GithubTokenVariables token(std::string value) { return {std::move(value), std::nullopt, std::nullopt}; }

struct Resolver {
  test::CodehostFake host;
  test::TestServiceContext context;
  http::Router main, open, owner;
  std::shared_ptr<ReviewService> service;

  explicit Resolver(GithubTokenVariables tokens = token("dummy-token"),
                    std::chrono::milliseconds limit = std::chrono::seconds(12)) {
    ReviewSettings settings;
    settings.tokens = std::move(tokens);
    settings.fetch_limit = limit;
    service = std::make_shared<ReviewService>(context, std::move(settings), CodeHostBases{host.url(), "https://github.com"});
    http::RouteSets sets{main, open, owner};
    service->register_routes(sets);
  }

  http::Reply post(const std::string& body, std::string content_type = "application/json") {
    http::Request request("POST", "/api/review-comments/resolve");
    request.headers.set("content-type", content_type);
    request.body = body;
    return test::run_sync(main.handle(request));
  }
  Json resolve(const std::string& link, std::optional<std::string> expected_head = std::nullopt) {
    Json body = {{"review_task_id", "task-1"}, {"raw_url", link}};
    if (expected_head) body["expected_head_sha"] = *expected_head;
    const http::Reply reply = post(body.dump());
    EXPECT_EQ(reply.status, 200) << reply.buffered_body();
    return Json::parse(reply.buffered_body());
  }
  void route(const std::string& path, Json reply) const { host.set({{"routes", {{path, std::move(reply)}}}}); }
  void comment(const std::string& path, Json value) const { host.set({{"comments", {{path, std::move(value)}}}}); }
};

void expect_fallback(const Json& reply, const std::string& error, const Json& code, const Json& message) {
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], error);
  EXPECT_EQ(reply["context"]["state"], "fallback");
  EXPECT_EQ(reply["context"]["error_code"], code);
  EXPECT_EQ(reply["context"]["error_message"], message);
}

TEST(ReviewResolveTokens, TheFirstSetVariableDecidesAndIsLookedAtFirst) {
  struct Case {
    std::string name;
    GithubTokenVariables vars;
    std::string link;
    std::optional<std::string> error;  // none: sent
    std::string sent;
  };
  const std::vector<Case> cases = {
      {"blank first", {"  \t", std::nullopt, "other"}, kPullLink, "github-token-unavailable", ""},
      {"gh only", {std::nullopt, " gh-token ", std::nullopt}, kPullLink, std::nullopt, "Bearer gh-token"},
      {"not UTF-8 is skipped", {"\xff", "gh-token", std::nullopt}, kPullLink, std::nullopt, "Bearer gh-token"},
      {"last", {std::nullopt, std::nullopt, "om-token"}, kPullLink, std::nullopt, "Bearer om-token"},
      {"none before the link", {std::nullopt, std::nullopt, std::nullopt}, "not a link", "github-token-unavailable", ""},
      {"unparsable", token("t"), "https://github.com/acme/widgets#discussion_r45", "unsupported-or-foreign-url", ""},
      {"empty", token("t"), " \n ", "url-empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Resolver r(c.vars);
    r.comment(kPullPath, {{"body", "hi"}});
    const Json reply = r.resolve(c.link);
    if (c.error) {
      expect_fallback(reply, *c.error, nullptr, nullptr);
      EXPECT_TRUE(r.host.calls().empty());
      continue;
    }
    EXPECT_EQ(reply["ok"], true) << reply.dump();
    ASSERT_EQ(r.host.calls().size(), 1u);
    EXPECT_EQ(r.host.calls()[0]["headers"][1], Json::array({"authorization", c.sent}));
  }
}

TEST(ReviewResolveTokens, AControlByteInTheTokenFailsBeforeAnyConnection) {
  Resolver r(token("abc\rdef"));
  const Json reply = r.resolve(kPullLink);
  const std::string message = "GitHub request failed: invalid authorization header value";
  expect_fallback(reply, message, "github-resolve-failed", message);
  EXPECT_EQ(reply["context"]["repo"], "https://github.com/github.com/acme");
  EXPECT_TRUE(r.host.calls().empty());
}

TEST(ReviewResolveLinks, LengthIsCountedAfterTrimming) {
  Resolver r;
  r.route("/repos/acme/widgets/pulls/comments/45", {{"json", {{"body", "hi"}}}});
  const std::string head = "https://github.com/acme/widgets/pull/7/";
  const std::string tail = "#discussion_r45";
  const std::string exact = head + std::string(2'048 - head.size() - tail.size(), 'f') + tail;
  ASSERT_EQ(exact.size(), 2'048u);
  EXPECT_EQ(r.resolve("  " + exact + "\n")["ok"], true);
  const std::string over = head + std::string(2'049 - head.size() - tail.size(), 'f') + tail;
  expect_fallback(r.resolve(over), "url-too-long", nullptr, nullptr);
  EXPECT_EQ(r.host.calls().size(), 1u);
}

TEST(ReviewResolveFailures, EachStatusHasItsRecord) {
  struct Case {
    Json reply;
    std::string error;
    std::string code;
  };
  const std::string big(600, 'o');
  const std::vector<Case> cases = {
      {{{"status", 401}}, "GitHub authentication failed", "github-auth-failed"},
      {{{"status", 403}}, "GitHub access forbidden", "github-forbidden"},
      {{{"status", 404}}, "GitHub comment not found", "github-not-found"},
      {{{"status", 410}}, "GitHub comment anchor is outdated", "github-outdated"},
      {{{"status", 422}, {"body", "This endpoint is DEPRECATED"}}, "GitHub comment anchor is outdated", "github-outdated"},
      {{{"status", 500}, {"body", "oops"}}, "GitHub request failed: oops", "github-resolve-failed"},
      {{{"status", 500}, {"body", big}},
       "GitHub request failed: " + std::string(400 - 3 - 23, 'o') + "...",
       "github-resolve-failed"},
      {{{"status", 200}, {"body", ""}}, "GitHub JSON decode failed: ", "github-resolve-failed"},
      {{{"status", 200}, {"body", "{\"body\": "}}, "GitHub JSON decode failed: ", "github-resolve-failed"},
  };
  Resolver r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply.dump());
    r.route(kPullPath, c.reply);
    r.context.clock().advance(std::chrono::seconds(1));
    const Json reply = r.resolve(kPullLink);
    EXPECT_EQ(reply["ok"], false);
    const std::string error = reply["error"];
    if (c.error.ends_with(": ") && c.error.starts_with("GitHub JSON")) {
      EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << error;
    } else {
      EXPECT_EQ(error, c.error);
    }
    const Json& context = reply["context"];
    EXPECT_EQ(context["error_code"], c.code);
    EXPECT_EQ(context["error_message"], reply["error"]);
    EXPECT_EQ(context["state"], "fallback");
    EXPECT_EQ(context["kind"], "pull_review");
    EXPECT_EQ(context["id"], kPullLink);
    EXPECT_EQ(context["updated_at"], review_time_now(r.context.clock()));
  }
}

TEST(ReviewResolveFailures, RedirectsAreFollowedOnTheSameOriginOnly) {
  Resolver r;
  const std::string same = r.host.url();
  const std::string other = "http://localhost:" + std::to_string(r.host.port());
  const Json comment = {{"body", "moved"}, {"user", {{"login", "octo"}}}};
  struct Case {
    std::string name;
    Json routes;
    bool ok;
    std::size_t requests;
  };
  const std::vector<Case> cases = {
      {"one hop", {{kPullPath, {{"status", 301}, {"location", "/moved/1"}}}, {"/moved/1", {{"json", comment}}}}, true, 2},
      {"three hops",
       {{kPullPath, {{"status", 302}, {"location", same + "/m/1"}}},
        {"/m/1", {{"status", 307}, {"location", "2"}}},
        {"/m/2", {{"status", 308}, {"location", "/m/3"}}},
        {"/m/3", {{"json", comment}}}},
       true, 4},
      {"four hops",
       {{kPullPath, {{"status", 302}, {"location", "/m/1"}}},
        {"/m/1", {{"status", 302}, {"location", "/m/2"}}},
        {"/m/2", {{"status", 302}, {"location", "/m/3"}}},
        {"/m/3", {{"status", 302}, {"location", "/m/4"}, {"body", "moved again"}}},
        {"/m/4", {{"json", comment}}}},
       false, 4},
      {"another host", {{kPullPath, {{"status", 302}, {"location", other + "/m/1"}, {"body", "elsewhere"}}}}, false, 1},
      {"303 is not followed", {{kPullPath, {{"status", 303}, {"location", "/m/1"}}}, {"/m/1", {{"json", comment}}}}, false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = r.host.calls().size();
    r.host.set({{"routes", c.routes}});
    const Json reply = r.resolve(kPullLink);
    EXPECT_EQ(reply["ok"], c.ok) << reply.dump();
    if (c.ok) EXPECT_EQ(reply["context"]["author"], "octo");
    if (!c.ok) EXPECT_EQ(reply["context"]["error_code"], "github-resolve-failed");
    const auto calls = r.host.calls();
    ASSERT_EQ(calls.size() - before, c.requests);
    for (std::size_t i = before; i < calls.size(); ++i) {
      EXPECT_EQ(calls[i]["headers"][1], Json::array({"authorization", "Bearer dummy-token"}));
    }
  }
}

TEST(ReviewResolveFailures, TheReplyIsCappedAtFourMebibytes) {
  constexpr std::size_t kCap = 4 * 1024 * 1024;
  Resolver r;
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked);
    r.route(kPullPath, {{"body_size", kCap + 1}, {"chunked", chunked}});
    const Json over = r.resolve(kPullLink);
    EXPECT_EQ(over["context"]["error_code"], "github-resolve-failed");
    EXPECT_TRUE(over["error"].get<std::string>().starts_with("GitHub request failed: ")) << over["error"];
    r.route(kPullPath, {{"body_size", kCap}, {"chunked", chunked}});
    const Json at_cap = r.resolve(kPullLink);
    EXPECT_TRUE(at_cap["error"].get<std::string>().starts_with("GitHub JSON decode failed: ")) << at_cap["error"];
  }
}

TEST(ReviewResolveFailures, ALateHeadEndsAtTheLimit) {
  Resolver r(token("dummy-token"), std::chrono::milliseconds(300));
  r.route(kPullPath, {{"head_delay", 30}, {"json", {{"body", "late"}}}});
  const Json reply = r.resolve(kPullLink);
  EXPECT_EQ(reply["context"]["error_code"], "github-resolve-failed");
  EXPECT_TRUE(reply["error"].get<std::string>().starts_with("GitHub request failed: ")) << reply["error"];
}

TEST(ReviewResolveRecords, APullReviewCommentResolvesRedactedAndBounded) {
  Resolver r;
  r.comment(kPullPath, {{"user", {{"login", "octo"}}},
                        {"body", "Please fix\r\nkey " + kDummyApiKey + " ```"},
                        {"path", " src/a.cpp "},
                        {"line", 12},
                        {"original_line", 10},
                        {"diff_hunk", "@@ -1 +1 @@\n-" + kDummyGithubToken},
                        {"outdated", true},
                        {"original_commit_id", "abc"},
                        {"commit_id", "def"}});
  const Json reply = r.resolve(kPullLink, "abc");
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_TRUE(reply["error"].is_null());
  const Json& c = reply["context"];
  EXPECT_EQ(c["id"], "45");
  EXPECT_EQ(c["kind"], "pull_review");
  EXPECT_EQ(c["canonical_url"], "https://github.com/acme/widgets/pull/7");
  EXPECT_EQ(c["raw_url"], "https://github.com/acme/widgets/pull/7#discussion_r45");
  EXPECT_EQ(c["repo"], "acme/widgets");
  EXPECT_EQ(c["pull_request_number"], 7);
  EXPECT_TRUE(c["issue_number"].is_null());
  EXPECT_EQ(c["author"], "octo");
  EXPECT_EQ(c["path"], " src/a.cpp ");
  EXPECT_EQ(c["line_start"], 12);
  EXPECT_EQ(c["line_end"], 10);
  EXPECT_EQ(c["original_line"], 10);
  EXPECT_EQ(c["outdated"], true);
  EXPECT_EQ(c["head_sha"], "abc");
  EXPECT_EQ(c["state"], "resolved");
  const std::string body = c["body"];
  EXPECT_TRUE(body.starts_with("Please fix\r\nkey [REDACTED]")) << body;
  const std::string text = c["formatted_context"];
  for (const std::string& secret : {kDummyApiKey, kDummyGithubToken}) {
    EXPECT_EQ(reply.dump().find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(c["diff_hunk"].get<std::string>().find("[REDACTED]"), std::string::npos);
  EXPECT_NE(text.find("<<COMMENT_BODY>>\nPlease fix\nkey [REDACTED] `` `\n<</COMMENT_BODY>>"), std::string::npos) << text;
  EXPECT_NE(text.find("path= src/a.cpp  | line_start=12 | line_end=10 | original_line=10"), std::string::npos) << text;
}

TEST(ReviewResolveRecords, MembersCountOnlyWithTheirTypes) {
  struct Case {
    Json line;
    Json expected;
  };
  const std::vector<Case> cases = {
      {1.5, nullptr},     {Json::parse("9223372036854775808"), nullptr}, {"3", nullptr}, {-3, -3},
      {Json::parse("9223372036854775807"), Json::parse("9223372036854775807")}, {Json::parse("1e2"), nullptr},
  };
  Resolver r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.dump());
    r.comment(kPullPath, {{"line", c.line}, {"original_line", c.line}, {"user", {{"name", "no login"}}}, {"outdated", "yes"}});
    const Json context = r.resolve(kPullLink)["context"];
    EXPECT_EQ(context["line_start"], c.expected);
    EXPECT_EQ(context["line_end"], c.expected);
    EXPECT_EQ(context["original_line"], c.expected);
    EXPECT_EQ(context["author"], "unknown");
    EXPECT_TRUE(context["outdated"].is_null());
  }

  r.route(kPullPath, {{"json", Json::array({1, 2})}});
  const Json array = r.resolve(kPullLink);
  ASSERT_EQ(array["ok"], true);
  const Json& c = array["context"];
  EXPECT_EQ(c["author"], "unknown");
  EXPECT_EQ(c["body"], "");
  EXPECT_EQ(c["head_sha"], "");
  for (const char* key : {"path", "line_start", "line_end", "original_line", "diff_hunk", "outdated"}) {
    EXPECT_TRUE(c[key].is_null()) << key;
  }
  EXPECT_EQ(c["pull_request_number"], 7);
  EXPECT_EQ(c["comment_id"], "45");
}

TEST(ReviewResolveRecords, TheHeadCheck) {
  struct Case {
    std::string name;
    std::string link;
    std::string path;
    Json comment;
    std::optional<std::string> expected;
    std::optional<std::string> mismatch;  // the error message, none: ok
  };
  const std::vector<Case> cases = {
      {"absent head", kPullLink, kPullPath, Json::object(), "abc", std::nullopt},
      {"empty expected", kPullLink, kPullPath, {{"original_commit_id", "abc"}}, "", "Immutable head mismatch: expected , got abc"},
      {"case counts", kPullLink, kPullPath, {{"original_commit_id", "abc"}}, "ABC", "Immutable head mismatch: expected ABC, got abc"},
      {"nothing expected", kPullLink, kPullPath, {{"original_commit_id", "abc"}}, std::nullopt, std::nullopt},
      {"commit_id stands in", kPullLink, kPullPath, {{"commit_id", "def"}}, "abc", "Immutable head mismatch: expected abc, got def"},
      {"a present original that is no string", kPullLink, kPullPath, {{"original_commit_id", 5}, {"commit_id", "def"}}, "abc", std::nullopt},
      {"issue comment reads original only", kIssueLink, kIssuePath, {{"commit_id", "def"}}, "abc", std::nullopt},
      {"issue comment", kIssueLink, kIssuePath, {{"original_commit_id", "def"}}, "abc", "Immutable head mismatch: expected abc, got def"},
  };
  Resolver r;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.comment(c.path, c.comment);
    const Json reply = r.resolve(c.link, c.expected);
    if (!c.mismatch) {
      EXPECT_EQ(reply["ok"], true) << reply.dump();
      continue;
    }
    expect_fallback(reply, "head-sha-mismatch", "head-sha-mismatch", *c.mismatch);
  }
}

TEST(ReviewResolveRecords, AnIssueCommentAndTheRequestAsTheHostSeesIt) {
  Resolver r;
  r.host.set({{"token", "dummy-token"},
              {"comments", {{kIssuePath, {{"user", {{"login", ""}}}, {"body", "lgtm"}, {"path", "x"}, {"line", 3}}}}}});
  const Json reply = r.resolve(kIssueLink);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  const Json& c = reply["context"];
  EXPECT_EQ(c["kind"], "issue_comment");
  EXPECT_EQ(c["canonical_url"], "https://github.com/acme/widgets/issues/7");
  EXPECT_EQ(c["raw_url"], "https://github.com/acme/widgets/issues/7#issuecomment-99");
  EXPECT_EQ(c["issue_number"], 7);
  EXPECT_TRUE(c["pull_request_number"].is_null());
  EXPECT_EQ(c["author"], "");
  EXPECT_TRUE(c["path"].is_null());
  EXPECT_TRUE(c["line_start"].is_null());

  const auto calls = r.host.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0]["method"], "GET");
  EXPECT_EQ(calls[0]["path"], kIssuePath);
  Json headers = calls[0]["headers"];
  ASSERT_EQ(headers[0][0], "Host");
  headers.erase(0);
  EXPECT_EQ(headers, Json::array({Json::array({"authorization", "Bearer dummy-token"}),
                                  Json::array({"Accept", "application/vnd.github+json"}),
                                  Json::array({"X-GitHub-Api-Version", "2022-11-28"}),
                                  Json::array({"User-Agent", "ombrel"})}));
}

TEST(ReviewResolveBodies, TheJsonBodyReaderRefusesBeforeTheHandler) {
  Resolver r;
  EXPECT_EQ(r.post(R"({"raw_url": "x"})").status, 422);
  EXPECT_EQ(r.post(R"({"review_task_id": "t", "raw_url": 5})").status, 422);
  EXPECT_EQ(r.post(R"({"review_task_id": "t", "raw_url": "x"})", "text/plain").status, 415);
  const http::Reply nulled = r.post(R"({"review_task_id": "t", "raw_url": " ", "expected_head_sha": null, "extra": 1})");
  EXPECT_EQ(nulled.status, 200);
  EXPECT_TRUE(r.host.calls().empty());
}

}  // namespace
}  // namespace ombrel::review
