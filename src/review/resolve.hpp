#pragma once

// POST /api/review-comments/resolve: one comment fetched through the code
// host's REST API with the operator's token and turned into a resolved
// context record, or, whenever something stands in the way, a fallback
// record that keeps the link and says why. Nothing is kept between
// requests.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "http/client/client.hpp"
#include "json/codec.hpp"
#include "review/context.hpp"

namespace ombrel::review {

class ReviewService;

struct ResolveReviewCommentPayload {
  // Required, and not used further.
  std::string review_task_id;
  std::string raw_url;
  std::optional<std::string> expected_head_sha;
};

struct ResolveReviewCommentReply {
  bool ok = false;
  ReviewCommentContext context;
  std::optional<std::string> error;
};

inline constexpr std::size_t kMaxLinkBytes = 2'048;
// A comment holds at most 65,536 characters; its JSON stays far below this.
inline constexpr std::size_t kMaxCommentReplyBytes = 4 * 1024 * 1024;
inline constexpr int kMaxRedirectHops = 3;

// A failed fetch: 401, 403, 404 and 410 by themselves, 502 with a message.
struct CommentFetchFailure {
  std::uint16_t status = 502;
  std::string message;
};

// GET `url` with the bearer token. Redirects to the same scheme, host and
// port are followed (at most kMaxRedirectHops, with the same headers); any
// other redirect is classified like any other status. The body is decoded
// as UTF-8 (invalid sequences replaced) and redacted before it is parsed.
boost::asio::awaitable<std::expected<nlohmann::json, CommentFetchFailure>> fetch_github_comment(
    const http::ClientOptions& options, std::string url, std::string token);

// The commit a fetched comment was made on: original_commit_id, else (pull
// reviews only) commit_id; empty when that member is not a string.
std::string comment_head(const nlohmann::json& comment, ReviewCommentKind kind);

// The resolved record of a fetched comment (`link.kind` picks the pull-review
// or the issue-comment rules).
ReviewCommentContext build_pull_review_context(const nlohmann::json& comment, const ReviewCommentLink& link,
                                               std::string head, const core::Clock& clock,
                                               std::string_view web_base = kGithubWebBase);
ReviewCommentContext build_issue_comment_context(const nlohmann::json& comment, const ReviewCommentLink& link,
                                                 std::string head, const core::Clock& clock,
                                                 std::string_view web_base = kGithubWebBase);

// The REST link of one comment: the documented single-comment paths, which
// name the comment by its id alone.
std::string github_comment_rest_url(std::string_view rest_base, const ReviewCommentLink& link);

boost::asio::awaitable<ResolveReviewCommentReply> resolve_review_comment(const ReviewService& service,
                                                                         ResolveReviewCommentPayload payload);

}  // namespace ombrel::review

OMBREL_JSON_DECLARE_CODEC(ombrel::review::ResolveReviewCommentPayload);
OMBREL_JSON_DECLARE_CODEC(ombrel::review::ResolveReviewCommentReply);
