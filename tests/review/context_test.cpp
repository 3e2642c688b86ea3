// Review-comment links, the bounded and fence-broken texts and the context
// text an agent is handed.
#include "review/context.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/time/clock.hpp"

namespace ombrel::review {
namespace {

using Kind = ReviewCommentKind;

struct LinkCase {
  std::string link;
  std::optional<ReviewCommentLink> expected;
};

ReviewCommentLink pull(std::uint64_t n, std::string id, std::string repo = "acme/widgets") {
  return {std::move(repo), n, Kind::pull_review, std::move(id)};
}
ReviewCommentLink issue(std::uint64_t n, std::string id, std::string repo = "acme/widgets") {
  return {std::move(repo), n, Kind::issue_comment, std::move(id)};
}

TEST(ReviewCommentLinks, ParseToKindNumberCommentAndRepository) {
  const std::string base = "https://github.com/acme/widgets";
  const std::vector<LinkCase> cases = {
      {base + "/pull/7#discussion_r45", pull(7, "45")},
      {"  " + base + "/pull/7#discussion_r45\n", pull(7, "45")},
      {base + "/pull/7#discussion_r45?notification=1", pull(7, "45")},
      {base + "/pull/7/files#discussion_r45", pull(7, "45")},
      {base + "/pull/7?x#discussion_r45", std::nullopt},
      {base + "#discussion_r45", std::nullopt},
      {base + "/pull/7", std::nullopt},
      {base + "/issues/12#issuecomment-99", issue(12, "99")},
      // A conversation comment of a pull request: the pull request's number.
      {base + "/pull/7#issuecomment-99", issue(7, "99")},
      {"acme/widgets#issuecomment-99", std::nullopt},
      {base + "/pull/123456789012345678901#discussion_r45", pull(0, "45")},
      {base + "/pull/18446744073709551615#discussion_r45", pull(18446744073709551615u, "45")},
      {base + "/pull/7#discussion_r123456789012345678901234567890", pull(7, "123456789012345678901234567890")},
      {base + "/pull/\u0667#discussion_r45", std::nullopt},
      {"github.com/../x/pull/7#discussion_r45", std::nullopt},
      {"github.com/acme/%2e%2e/pull/7#discussion_r45", std::nullopt},
      {"https://github.com/a/b?q=/x/y/pull/7#discussion_r45", std::nullopt},
      {"https://git.example.org/acme/widgets/pull/7#discussion_r45", pull(7, "45")},
      {"acme/widgets/pull/7#discussion_r45", pull(7, "45")},
      {"https://github.com/a.b/c_d-e/pull/7#discussion_r45", pull(7, "45", "a.b/c_d-e")},
      {" \t\n ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const auto got = parse_review_comment_link(c.link);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, c.expected->kind);
    EXPECT_EQ(got->number, c.expected->number);
    EXPECT_EQ(got->comment_id, c.expected->comment_id);
    EXPECT_EQ(got->repo, c.expected->repo);
  }
}

TEST(ReviewCommentLinks, RepositoryCandidates) {
  using List = std::vector<std::string>;
  EXPECT_EQ(github_repo_candidates("acme/widgets"), (List{"https://github.com/acme/widgets", "https://github.com/acme/widgets"}));
  EXPECT_EQ(github_repo_candidates("https://www.acme/widgets/"), (List{"https://github.com/acme/widgets", "https://github.com/acme/widgets",
                                                                    "https://www.acme/widgets/"}));
  const std::string full = "https://github.com/acme/widgets/pull/7#discussion_r45";
  EXPECT_EQ(github_repo_candidates(full), (List{"https://github.com/github.com/acme", full}));
  EXPECT_EQ(github_repo_candidates(" \t "), List{});
  EXPECT_EQ(github_repo_candidates("no pair here"), List{});
}

TEST(ReviewCommentFallback, KeepsTheLinkAndTheFirstCandidate) {
  core::ManualClock clock(core::Clock::WallTime(std::chrono::milliseconds(1'700'000'000'250)));
  const std::string link = "https://github.com/acme/widgets/pull/7#issuecomment-99";
  const ReviewCommentContext c = build_fallback_context(link, "ignored", clock);
  EXPECT_EQ(c.kind, Kind::issue_comment);
  EXPECT_EQ(c.canonical_url, "https://github.com/github.com/acme");
  EXPECT_EQ(c.repo, c.canonical_url);
  EXPECT_EQ(c.id, link);
  EXPECT_EQ(c.comment_id, link);
  EXPECT_EQ(c.raw_url, link);
  EXPECT_EQ(c.author, "unknown");
  EXPECT_EQ(c.body, "Resolved GitHub comment unavailable. Preserve the original input for retry: " + link);
  EXPECT_EQ(c.state, ReviewCommentState::fallback);
  EXPECT_EQ(c.updated_at, "2023-11-14T22:13:20.250+00:00");
  EXPECT_EQ(c.formatted_context, format_review_comment_context(c));

  const auto written = nlohmann::json::parse(json::to_text(c));
  std::vector<std::string> keys;
  for (const auto& [k, v] : nlohmann::ordered_json::parse(json::to_text(c)).items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "canonical_url", "repo", "pull_request_number", "issue_number",
                                            "comment_id", "author", "body", "path", "line_start", "line_end",
                                            "original_line", "diff_hunk", "outdated", "head_sha", "state", "raw_url",
                                            "error_code", "error_message", "formatted_context", "updated_at"}));
  EXPECT_EQ(written["kind"], "issue_comment");
  EXPECT_EQ(written["state"], "fallback");
  EXPECT_TRUE(written["pull_request_number"].is_null());
  EXPECT_TRUE(written["outdated"].is_null());

  const ReviewCommentContext blank = build_fallback_context("", "", clock);
  EXPECT_EQ(blank.kind, Kind::pull_review);
  for (const std::string* s : {&blank.id, &blank.comment_id, &blank.raw_url, &blank.canonical_url, &blank.repo}) {
    EXPECT_EQ(*s, "");
  }
  EXPECT_EQ(build_fallback_context("", "acme/widgets", clock).repo, "acme/widgets");
}

TEST(ReviewCommentTexts, TruncationCountsBytesAndKeepsCharactersWhole) {
  EXPECT_EQ(truncate_with_ellipsis(std::string(6'000, 'a'), 6'000), std::string(6'000, 'a'));
  EXPECT_EQ(truncate_with_ellipsis(" \n" + std::string(6'000, 'a') + "\t", 6'000), std::string(6'000, 'a'));
  EXPECT_EQ(truncate_with_ellipsis(std::string(6'001, 'a'), 6'000), std::string(5'997, 'a') + "...");
  // The cut at 5,997 falls inside the euro sign (bytes 5,996 to 5,998).
  EXPECT_EQ(truncate_with_ellipsis(std::string(5'996, 'a') + "\u20ac" + "bb", 6'000), std::string(5'996, 'a') + "...");
  EXPECT_EQ(truncate_with_ellipsis(std::string(5'994, 'a') + "\u20ac" + "bbbb", 6'000),
            std::string(5'994, 'a') + "\u20ac" + "...");
  EXPECT_EQ(truncate_with_ellipsis("  short  ", 120), "short");
}

TEST(ReviewCommentTexts, FencesAreBrokenUntilNoneIsLeft) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"```", "`` `"},
      {"````", "`` ``"},
      {"`````", "`` `` `"},
      {"``````", "`` `` ` `"},
      {"```cpp\r\nint x;\r\n```\r\n", "`` `cpp\nint x;\n`` `"},
      {"a\n\nb\n", "a\n\nb"},
      {"\n", ""},
      {"", ""},
      {"`` `` `", "`` `` `"},
      {"```````", "`` `` ` ``"},
      {"a````b``````c ``", "a`` ``b`` `` ` `c ``"},
      {"````````", "`` `` ` `` `"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    const std::string got = neutralize_code_fences(in);
    EXPECT_EQ(got, out);
    EXPECT_EQ(got.find("```"), std::string::npos);
  }
}

ReviewCommentContext minimal_record() {
  ReviewCommentContext c;
  c.canonical_url = "https://github.com/acme/widgets/pull/7";
  c.pull_request_number = 7;
  c.comment_id = "45";
  c.author = "octo";
  c.repo = "acme/widgets";
  return c;
}

TEST(ReviewCommentContextText, Goldens) {
  EXPECT_EQ(format_review_comment_context(minimal_record()),
            "<<REVIEW_COMMENT_CONTEXT>>\nkind=pull_review\ncanonical_url=https://github.com/acme/widgets/pull/7\n"
            "pull_request_number=7\ncomment_id=45\nauthor=octo\nrepo=acme/widgets<<COMMENT_BODY>>\n\n"
            "<</COMMENT_BODY>>\n<</REVIEW_COMMENT_CONTEXT>>");

  ReviewCommentContext full = minimal_record();
  full.body = "Use ```x```\r\nplease";
  full.diff_hunk = "@@ -1 +1 @@\n-a\n+b";
  full.head_sha = "abc";
  full.outdated = false;
  full.path = "src/a.cpp";
  full.line_start = 3;
  full.line_end = -2;
  full.original_line = -2;
  full.author = std::string(200, 'u');
  full.repo = std::string(200, 'r');
  EXPECT_EQ(format_review_comment_context(full),
            "<<REVIEW_COMMENT_CONTEXT>>\nkind=pull_review\ncanonical_url=https://github.com/acme/widgets/pull/7\n"
            "pull_request_number=7\ncomment_id=45\nauthor=" +
                std::string(117, 'u') + "...\nrepo=" + std::string(177, 'r') +
                "...<<COMMENT_BODY>>\nUse `` `x`` `\nplease\n<</COMMENT_BODY>>"
                "\n<<DIFF_HUNK>>\n@@ -1 +1 @@\n-a\n+b\n<</DIFF_HUNK>>"
                "\n<<IMMUTABLE_HEAD>>\nabc\n<</IMMUTABLE_HEAD>>"
                "\n<<OUTDATED>>\nfalse\n<</OUTDATED>>"
                "\n<<LOCATION>>\npath=src/a.cpp | line_start=3 | line_end=-2 | original_line=-2\n<</LOCATION>>"
                "\n<</REVIEW_COMMENT_CONTEXT>>");

  ReviewCommentContext issue_record;
  issue_record.kind = Kind::issue_comment;
  issue_record.issue_number = 12;
  issue_record.diff_hunk = "";
  issue_record.outdated = true;
  issue_record.line_end = 4;
  EXPECT_EQ(format_review_comment_context(issue_record),
            "<<REVIEW_COMMENT_CONTEXT>>\nkind=issue_comment\ncanonical_url=\nissue_number=12\ncomment_id=\nauthor=\n"
            "repo=<<COMMENT_BODY>>\n\n<</COMMENT_BODY>>\n<<DIFF_HUNK>>\n\n<</DIFF_HUNK>>\n<<OUTDATED>>\ntrue\n"
            "<</OUTDATED>>\n<<LOCATION>>\nline_end=4\n<</LOCATION>>\n<</REVIEW_COMMENT_CONTEXT>>");
}

TEST(ReviewCommentContextText, NoFieldOpensAFence) {
  // The code host writes the file name, the login and the commit; the link
  // of a fallback record is the client's. Each can hold backticks.
  ReviewCommentContext c = minimal_record();
  c.canonical_url = "https://github.com/```";
  c.comment_id = "https://github.com/```";
  c.author = "o```o";
  c.repo = "a/````";
  c.head_sha = "ab```c";
  c.path = "src/```x```.md";
  const std::string text = format_review_comment_context(c);
  EXPECT_EQ(text.find("```"), std::string::npos) << text;
  EXPECT_EQ(text,
            "<<REVIEW_COMMENT_CONTEXT>>\nkind=pull_review\ncanonical_url=https://github.com/`` `\n"
            "pull_request_number=7\ncomment_id=https://github.com/`` `\nauthor=o`` `o\nrepo=a/`` ``"
            "<<COMMENT_BODY>>\n\n<</COMMENT_BODY>>\n<<IMMUTABLE_HEAD>>\nab`` `c\n<</IMMUTABLE_HEAD>>"
            "\n<<LOCATION>>\npath=src/`` `x`` `.md\n<</LOCATION>>\n<</REVIEW_COMMENT_CONTEXT>>");

  c.author = std::string(118, 'u') + "```";
  EXPECT_EQ(format_review_comment_context(c).find("```"), std::string::npos);
}

TEST(ReviewCommentContextText, LongContextLosesItsEnd) {
  ReviewCommentContext c = minimal_record();
  c.body = std::string(25'000, 'x');
  const std::string text = format_review_comment_context(c);
  EXPECT_EQ(text.size(), 20'000u);
  EXPECT_TRUE(text.ends_with("xxx...")) << text.substr(text.size() - 40);
}

}  // namespace
}  // namespace ombrel::review
