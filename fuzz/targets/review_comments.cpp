// A code-host review comment turned into context for an agent: the comment
// link (parse_review_comment_link, the repository candidates, the fallback
// record), the bounded text and the code-fence neutralisation, and the
// record built from the code host's JSON reply for a parsed link. The first
// byte picks the reader; for a reply the first line is the link and the
// rest the reply. Beyond "no crash" it checks that
// - a parsed link names a plain owner/name and a comment id of digits, so
//   that the REST URL built from it has exactly the documented path;
// - neutralised text holds no three backticks in a row, keeps every other
//   character and its lines, and a text without a fence keeps its lines as
//   they are;
// - a bounded text stays within its limit, is the trimmed text when that
//   fits and otherwise a prefix of it with "...";
// - a record, built from a reply or standing in for one, has a context text
//   without a code fence, whatever its fields hold; one built from a reply
//   keeps its fields within their limits; and the record written by its
//   codec reads back the same.

#include <algorithm>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/time/clock.hpp"
#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "http/url/whatwg_url.hpp"
#include "json/codec.hpp"
#include "review/context.hpp"
#include "review/resolve.hpp"

namespace {

using namespace ombrel;

constexpr std::string_view kRestBase = "https://api.github.com";

const core::ManualClock& clock() {
  static const core::ManualClock instance;
  return instance;
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_.-") ==
             std::string_view::npos;
}

void check_link(const review::ReviewCommentLink& link) {
  const auto slash = link.repo.find('/');
  FUZZ_CHECK(slash != std::string::npos);
  FUZZ_CHECK(is_plain_name(std::string_view(link.repo).substr(0, slash)));
  FUZZ_CHECK(is_plain_name(std::string_view(link.repo).substr(slash + 1)));
  FUZZ_CHECK(!link.comment_id.empty() && link.comment_id.find_first_not_of("0123456789") == std::string::npos);
  const auto url = http::parse_whatwg_url(review::github_comment_rest_url(kRestBase, link));
  FUZZ_CHECK(url.has_value() && url->hostname() == "api.github.com" && !url->query && !url->fragment);
  const std::string_view kind = link.kind == review::ReviewCommentKind::pull_review ? "pulls" : "issues";
  FUZZ_CHECK(url->pathname() == "/repos/" + link.repo + "/" + std::string(kind) + "/comments/" + link.comment_id);
}

void check_record(const review::ReviewCommentContext& c) {
  FUZZ_CHECK(c.formatted_context.size() <= review::kContextLimit);
  FUZZ_CHECK(c.formatted_context.find("```") == std::string::npos);
  FUZZ_CHECK(c.formatted_context == review::format_review_comment_context(c));
  const std::string written = json::to_text(c);
  const auto again = json::from_text<review::ReviewCommentContext>(written);
  FUZZ_CHECK(again.has_value() && json::to_text(*again) == written);
}

void link(std::string_view text) {
  const auto candidates = review::github_repo_candidates(text);
  FUZZ_CHECK(candidates.size() <= 3);
  const auto parsed = review::parse_review_comment_link(text);
  if (parsed) {
    FUZZ_CHECK(!candidates.empty());
    check_link(*parsed);
  }
  const std::string trimmed(core::trim(text));
  const auto fallback = review::build_fallback_context(trimmed, "", clock());
  FUZZ_CHECK(fallback.state == review::ReviewCommentState::fallback);
  FUZZ_CHECK(fallback.id == trimmed && fallback.raw_url == trimmed && fallback.comment_id == trimmed);
  FUZZ_CHECK(fallback.repo == (candidates.empty() ? std::string() : candidates.front()));
  check_record(fallback);
}

std::string without(std::string_view text, char dropped) {
  std::string out;
  for (char c : text) {
    if (c != dropped) out.push_back(c);
  }
  return out;
}

// The text's lines as the neutraliser splits them, joined by line feeds.
std::string lines_of(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t feed = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, feed - at);
    if (feed < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    if (at > 0) out.push_back('\n');
    out.append(line);
    at = feed + 1;
  }
  return out;
}

void fences_and_bounds(std::string_view text, std::size_t limit) {
  const std::string out = review::neutralize_code_fences(text);
  FUZZ_CHECK(out.find("```") == std::string::npos);
  FUZZ_CHECK(without(out, ' ') == without(lines_of(text), ' '));
  if (text.find("```") == std::string_view::npos) FUZZ_CHECK(out == lines_of(text));

  const std::string bounded = review::truncate_with_ellipsis(text, limit);
  const std::string_view trimmed = core::trim(text);
  FUZZ_CHECK(bounded.size() <= limit);
  if (trimmed.size() <= limit) {
    FUZZ_CHECK(bounded == trimmed);
  } else if (limit >= 3) {
    FUZZ_CHECK(bounded.ends_with("...") && trimmed.starts_with(std::string_view(bounded).substr(0, bounded.size() - 3)));
    if (core::is_valid_utf8(text)) FUZZ_CHECK(core::is_valid_utf8(bounded));
  }
}

void reply(std::string_view input) {
  const auto [link_text, body] = fuzz::split_first_line(input);
  const auto link = review::parse_review_comment_link(link_text);
  if (!link) return;
  const auto comment = json::parse(body);
  if (!comment) return;
  std::string head = review::comment_head(*comment, link->kind);
  const auto c = link->kind == review::ReviewCommentKind::pull_review
                     ? review::build_pull_review_context(*comment, *link, head, clock())
                     : review::build_issue_comment_context(*comment, *link, head, clock());
  FUZZ_CHECK(c.state == review::ReviewCommentState::resolved && c.repo == link->repo && c.id == link->comment_id);
  FUZZ_CHECK(c.author.size() <= review::kAuthorLimit && c.body.size() <= review::kBodyLimit);
  FUZZ_CHECK(!c.diff_hunk || c.diff_hunk->size() <= review::kDiffHunkLimit);
  FUZZ_CHECK(c.head_sha == head);
  check_record(c);
}

}  // namespace

OMBREL_FUZZ_TARGET {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      link(text);
      break;
    case 1:
      fences_and_bounds(text, data[0] / 3);
      break;
    default:
      reply(text);
      break;
  }
  return 0;
}
