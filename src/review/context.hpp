#pragma once

// A code-host review comment as context for an agent: the record that names
// the repository, the pull request or issue, the comment and its anchor, the
// parsing of comment links, the fallback record that keeps a link for a
// later try, and the bounded, fence-neutralised context text. Pure string
// work: no network, no files, no shared state. The patterns are matched by
// hand ("\d" is an ASCII digit, "$" the text's end only).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/clock.hpp"
#include "json/codec.hpp"

namespace ombrel::review {

// The web origin of the code host; tests hand the service another.
inline constexpr std::string_view kGithubWebBase = "https://github.com";

enum class ReviewCommentKind : std::uint8_t { pull_review, issue_comment };

// Records are only ever built resolved or as a fallback; the other two
// complete the vocabulary clients know.
enum class ReviewCommentState : std::uint8_t { resolving, resolved, fallback, error };

struct ReviewCommentContext {
  std::string id;
  ReviewCommentKind kind = ReviewCommentKind::pull_review;
  std::string canonical_url;
  std::string repo;
  std::optional<std::uint64_t> pull_request_number;
  std::optional<std::uint64_t> issue_number;
  std::string comment_id;
  std::string author;
  std::string body;
  std::optional<std::string> path;
  std::optional<std::int64_t> line_start;
  std::optional<std::int64_t> line_end;
  std::optional<std::int64_t> original_line;
  std::optional<std::string> diff_hunk;
  std::optional<bool> outdated;
  std::string head_sha;
  ReviewCommentState state = ReviewCommentState::fallback;
  std::string raw_url;
  std::optional<std::string> error_code;
  std::optional<std::string> error_message;
  std::string formatted_context;
  std::string updated_at;
};

// What a comment link names. `repo` is always owner/name, each part of
// [A-Za-z0-9_.-] and neither "." nor "..", and `comment_id` is ASCII digits,
// so a REST path built from them names one comment and nothing else.
struct ReviewCommentLink {
  std::string repo;
  std::uint64_t number = 0;
  ReviewCommentKind kind = ReviewCommentKind::pull_review;
  std::string comment_id;
};

inline constexpr std::size_t kAuthorLimit = 120;
inline constexpr std::size_t kBodyLimit = 6'000;
inline constexpr std::size_t kDiffHunkLimit = 12'000;
inline constexpr std::size_t kContextRepoLimit = 180;
inline constexpr std::size_t kContextLimit = 20'000;
inline constexpr std::size_t kErrorMessageLimit = 400;

// Zero to three web links in order: the first owner/name-like pair of the
// reduced link, the reduced link when it is nothing but such a pair, and the
// link itself when it starts with http:// or https://. Equal entries stay.
std::vector<std::string> github_repo_candidates(std::string_view link, std::string_view web_base = kGithubWebBase);

// A pull-review link (#discussion_rN with /pull/N in its path) or an
// issue-comment link (#issuecomment-N with /issues/N, else /pull/N); nothing
// for any other, and for one whose owner and name before that segment are
// not plain names. Numbers over 64 bits read as 0; the comment id stays text.
std::optional<ReviewCommentLink> parse_review_comment_link(std::string_view link,
                                                           std::string_view web_base = kGithubWebBase);

// The record that stands in for a comment that could not be fetched: it
// keeps the link (already trimmed) as id, comment_id and raw_url, and the
// first repository candidate unchanged (else `default_repo`) as
// canonical_url and repo.
ReviewCommentContext build_fallback_context(std::string_view link, std::string_view default_repo,
                                            const core::Clock& clock, std::string_view web_base = kGithubWebBase);

// Trimmed; over `limit` bytes, cut to at most limit - 3 bytes at a character
// boundary and ended with "...".
std::string truncate_with_ellipsis(std::string_view text, std::size_t limit);

// Lines (LF, a CR before it dropped, no empty last line for a final break)
// joined by LF, with every run of three backticks broken until none is left.
std::string neutralize_code_fences(std::string_view text);

// The context text handed to the agent, bounded to kContextLimit bytes.
std::string format_review_comment_context(const ReviewCommentContext& context);

// The current UTC time as written in updated_at.
std::string review_time_now(const core::Clock& clock);

}  // namespace ombrel::review

template <>
struct ombrel::json::Choice<ombrel::review::ReviewCommentKind> {
  static constexpr json::Spelling<ombrel::review::ReviewCommentKind> spellings[] = {
      {ombrel::review::ReviewCommentKind::pull_review, "pull_review"},
      {ombrel::review::ReviewCommentKind::issue_comment, "issue_comment"}};
};

template <>
struct ombrel::json::Choice<ombrel::review::ReviewCommentState> {
  static constexpr json::Spelling<ombrel::review::ReviewCommentState> spellings[] = {
      {ombrel::review::ReviewCommentState::resolving, "resolving"},
      {ombrel::review::ReviewCommentState::resolved, "resolved"},
      {ombrel::review::ReviewCommentState::fallback, "fallback"},
      {ombrel::review::ReviewCommentState::error, "error"}};
};

OMBREL_JSON_DECLARE_CODEC(ombrel::review::ReviewCommentContext);
