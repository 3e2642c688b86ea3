#include "review/context.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "core/text/text.hpp"
#include "core/time/time.hpp"
#include "json/record.hpp"

namespace ombrel::json {

using review::ReviewCommentContext;

template <>
struct Record<ReviewCommentContext> {
  static constexpr std::string_view name = "ReviewCommentContext";
  static constexpr FieldInfo fields[] = {
      field<&ReviewCommentContext::id>("id"),
      field<&ReviewCommentContext::kind>("kind"),
      field<&ReviewCommentContext::canonical_url>("canonical_url"),
      field<&ReviewCommentContext::repo>("repo"),
      field<&ReviewCommentContext::pull_request_number>("pull_request_number"),
      field<&ReviewCommentContext::issue_number>("issue_number"),
      field<&ReviewCommentContext::comment_id>("comment_id"),
      field<&ReviewCommentContext::author>("author"),
      field<&ReviewCommentContext::body>("body"),
      field<&ReviewCommentContext::path>("path"),
      field<&ReviewCommentContext::line_start>("line_start"),
      field<&ReviewCommentContext::line_end>("line_end"),
      field<&ReviewCommentContext::original_line>("original_line"),
      field<&ReviewCommentContext::diff_hunk>("diff_hunk"),
      field<&ReviewCommentContext::outdated>("outdated"),
      field<&ReviewCommentContext::head_sha>("head_sha"),
      field<&ReviewCommentContext::state>("state"),
      field<&ReviewCommentContext::raw_url>("raw_url"),
      field<&ReviewCommentContext::error_code>("error_code"),
      field<&ReviewCommentContext::error_message>("error_message"),
      field<&ReviewCommentContext::formatted_context>("formatted_context"),
      field<&ReviewCommentContext::updated_at>("updated_at"),
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::review::ReviewCommentContext);

namespace ombrel::review {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_name_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || is_digit(c) || c == '_' || c == '.' || c == '-';
}

std::size_t digits_end(std::string_view s, std::size_t from) {
  while (from < s.size() && is_digit(s[from])) ++from;
  return from;
}

std::size_t name_run_end(std::string_view s, std::size_t from) {
  while (from < s.size() && is_name_char(s[from])) ++from;
  return from;
}

// The reduced link: the link without its leading schemes and "www."
// and without trailing slashes, with how many leading bytes went.
struct Reduced {
  std::string_view text;
  std::size_t prefix = 0;
};

Reduced reduce_link(std::string_view link) {
  std::string_view s = link;
  for (std::string_view prefix : {"https://", "http://", "www."}) {
    while (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  }
  const std::size_t removed = link.size() - s.size();
  while (s.ends_with('/')) s.remove_suffix(1);
  return Reduced{s, removed};
}

// The first "([A-Za-z0-9_.-]+/[A-Za-z0-9_.-]+)" of `s`: a run of name
// characters, a slash, another run.
std::optional<std::string_view> first_name_pair(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    if (!is_name_char(s[i])) {
      ++i;
      continue;
    }
    const std::size_t run_end = name_run_end(s, i);
    if (run_end + 1 < s.size() && s[run_end] == '/' && is_name_char(s[run_end + 1])) {
      return s.substr(i, name_run_end(s, run_end + 1) - i);
    }
    i = run_end;
  }
  return std::nullopt;
}

bool is_whole_name_pair(std::string_view s) {
  const std::size_t first = name_run_end(s, 0);
  if (first == 0 || first >= s.size() || s[first] != '/') return false;
  const std::size_t second = name_run_end(s, first + 1);
  return second > first + 1 && second == s.size();
}

// "<anchor>(\d+)(?:[?].*)?$" anywhere in `s` ("." is any byte but a line
// feed): the digits of the first such match.
std::optional<std::string_view> anchor_digits(std::string_view s, std::string_view anchor) {
  for (std::size_t at = s.find(anchor); at != std::string_view::npos; at = s.find(anchor, at + 1)) {
    const std::size_t start = at + anchor.size();
    const std::size_t end = digits_end(s, start);
    if (end == start) continue;
    const std::string_view rest = s.substr(end);
    if (rest.empty() || (rest.front() == '?' && rest.find('\n') == std::string_view::npos)) {
      return s.substr(start, end - start);
    }
  }
  return std::nullopt;
}

// "/<segment>/(\d+)(?:/.*)?(?:#|$)" anywhere in `s`: where its first match
// starts and its digits.
struct NumberedSegment {
  std::size_t at = 0;
  std::string_view digits;
};

std::optional<NumberedSegment> numbered_segment(std::string_view s, std::string_view segment) {
  const std::string marker = "/" + std::string(segment) + "/";
  for (std::size_t at = s.find(marker); at != std::string_view::npos; at = s.find(marker, at + 1)) {
    const std::size_t start = at + marker.size();
    const std::size_t end = digits_end(s, start);
    if (end == start) continue;
    bool matched = end == s.size() || s[end] == '#';
    if (!matched && s[end] == '/') {
      // ".*" stops at a line feed: a "#" before it, or no line feed at all.
      const std::string_view line = s.substr(end, s.find('\n', end) - end);
      matched = line.find('#') != std::string_view::npos || s.find('\n', end) == std::string_view::npos;
    }
    if (matched) return NumberedSegment{at, s.substr(start, end - start)};
  }
  return std::nullopt;
}

std::uint64_t read_number(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) {
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - d) / 10) return 0;
    value = value * 10 + d;
  }
  return value;
}

bool is_plain_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name_run_end(name, 0) == name.size();
}

// Owner and name: the two segments of the reduced link (cut at its first "#"
// or "?") right before the segment at byte `segment_at` of the trimmed link.
std::optional<std::string> repository_before(std::string_view trimmed, std::size_t segment_at) {
  const Reduced reduced = reduce_link(trimmed);
  const std::string_view cut = reduced.text.substr(0, reduced.text.find_first_of("#?"));
  if (segment_at < reduced.prefix) return std::nullopt;
  const std::size_t target = segment_at - reduced.prefix;
  std::vector<std::string_view> before;
  std::size_t start = 0;
  while (start <= cut.size()) {
    const std::size_t slash = cut.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? cut.size() : slash;
    if (start == target) {
      if (before.size() < 2) return std::nullopt;
      const std::string_view owner = before[before.size() - 2];
      const std::string_view name = before.back();
      if (!is_plain_name(owner) || !is_plain_name(name)) return std::nullopt;
      return std::string(owner) + "/" + std::string(name);
    }
    if (slash == std::string_view::npos) break;
    before.push_back(cut.substr(start, end - start));
    start = slash + 1;
  }
  return std::nullopt;
}

// A run of n backticks after the replacement of "```" by "`` `", taken left
// to right, has been repeated until no three are left. One pass leaves
// "``", then runs of three ("`" + "``"), then one plus the n % 3 left over;
// a second pass breaks each run of three, and then none is left. So the
// result is written directly: "`` ", (n / 3 - 1) times "`` ` ", then "`` `"
// when two were left over, else one or two backticks.
void append_broken_run(std::string& out, std::size_t n) {
  if (n < 3) {
    out.append(n, '`');
    return;
  }
  out.append("`` ");
  for (std::size_t i = 1; i < n / 3; ++i) out.append("`` ` ");
  if (n % 3 == 2) {
    out.append("`` `");
  } else {
    out.append(1 + n % 3, '`');
  }
}

void append_broken_line(std::string& out, std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    const std::size_t tick = line.find('`', i);
    if (tick == std::string_view::npos) {
      out.append(line.substr(i));
      return;
    }
    out.append(line.substr(i, tick - i));
    std::size_t end = tick;
    while (end < line.size() && line[end] == '`') ++end;
    append_broken_run(out, end - tick);
    i = end;
  }
}

// A value set into the context text, its backtick runs broken as in a
// comment's body: a file name, a login or a commit from the code host, or a
// link as the client sent it, can hold a fence as well as the body can.
std::string broken_fences(std::string_view value) {
  std::string out;
  append_broken_line(out, value);
  return out;
}

std::string bounded_repo_line(const ReviewCommentContext& c) {
  return truncate_with_ellipsis(broken_fences(c.repo), kContextRepoLimit);
}

std::string location_block(const ReviewCommentContext& c) {
  std::vector<std::string> items;
  if (c.path) items.push_back("path=" + broken_fences(*c.path));
  if (c.line_start) items.push_back(fmt::format("line_start={}", *c.line_start));
  if (c.line_end) items.push_back(fmt::format("line_end={}", *c.line_end));
  if (c.original_line) items.push_back(fmt::format("original_line={}", *c.original_line));
  if (items.empty()) return {};
  return fmt::format("\n<<LOCATION>>\n{}\n<</LOCATION>>", fmt::join(items, " | "));
}

}  // namespace

std::vector<std::string> github_repo_candidates(std::string_view link, std::string_view web_base) {
  std::vector<std::string> out;
  const std::string_view trimmed = core::trim(link);
  if (trimmed.empty()) return out;
  const std::string_view reduced = reduce_link(trimmed).text;
  if (auto pair = first_name_pair(reduced)) out.push_back(fmt::format("{}/{}", web_base, *pair));
  if (is_whole_name_pair(reduced)) out.push_back(fmt::format("{}/{}", web_base, reduced));
  if (trimmed.starts_with("http://") || trimmed.starts_with("https://")) out.emplace_back(trimmed);
  return out;
}

std::optional<ReviewCommentLink> parse_review_comment_link(std::string_view link, std::string_view web_base) {
  const std::string_view trimmed = core::trim(link);
  if (trimmed.empty() || github_repo_candidates(trimmed, web_base).empty()) return std::nullopt;
  ReviewCommentLink out;
  std::optional<NumberedSegment> numbered;
  if (auto id = anchor_digits(trimmed, "#discussion_r")) {
    out.kind = ReviewCommentKind::pull_review;
    out.comment_id = std::string(*id);
    numbered = numbered_segment(trimmed, "pull");
  } else if (auto issue_id = anchor_digits(trimmed, "#issuecomment-")) {
    // A conversation comment of a pull request has no /issues/N: its
    // number is the pull request's.
    out.kind = ReviewCommentKind::issue_comment;
    out.comment_id = std::string(*issue_id);
    numbered = numbered_segment(trimmed, "issues");
    if (!numbered) numbered = numbered_segment(trimmed, "pull");
  }
  if (!numbered) return std::nullopt;
  out.number = read_number(numbered->digits);
  auto repo = repository_before(trimmed, numbered->at + 1);
  if (!repo) return std::nullopt;
  out.repo = std::move(*repo);
  return out;
}

std::string review_time_now(const core::Clock& clock) {
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.wall_now());
  return core::format_time_text(core::DateTime::from_time_point(now));
}

ReviewCommentContext build_fallback_context(std::string_view link, std::string_view default_repo,
                                            const core::Clock& clock, std::string_view web_base) {
  const std::vector<std::string> candidates = github_repo_candidates(link, web_base);
  const auto parsed = parse_review_comment_link(link, web_base);
  ReviewCommentContext c;
  c.kind = parsed ? parsed->kind : ReviewCommentKind::pull_review;
  c.canonical_url = candidates.empty() ? std::string(default_repo) : candidates.front();
  c.repo = c.canonical_url;
  c.id = std::string(link);
  c.comment_id = c.id;
  c.raw_url = c.id;
  c.author = "unknown";
  c.body = fmt::format("Resolved GitHub comment unavailable. Preserve the original input for retry: {}", link);
  c.state = ReviewCommentState::fallback;
  c.updated_at = review_time_now(clock);
  c.formatted_context = format_review_comment_context(c);
  return c;
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = core::trim(text);
  if (trimmed.size() <= limit) return std::string(trimmed);
  if (limit < 3) return std::string(std::string_view("...").substr(0, limit));
  std::string out(core::truncate_bytes(trimmed, limit - 3));
  out.append("...");
  return out;
}

std::string neutralize_code_fences(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() * 2 / 3 + 8);
  std::size_t start = 0;
  bool first = true;
  while (start < text.size()) {
    const std::size_t feed = text.find('\n', start);
    std::string_view line = text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!first) out.push_back('\n');
    append_broken_line(out, line);
    first = false;
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return out;
}

std::string format_review_comment_context(const ReviewCommentContext& c) {
  std::string text = fmt::format("<<REVIEW_COMMENT_CONTEXT>>\nkind={}\ncanonical_url={}\n", json::choice_text(c.kind),
                                 broken_fences(c.canonical_url));
  if (c.pull_request_number) text += fmt::format("pull_request_number={}\n", *c.pull_request_number);
  if (c.issue_number) text += fmt::format("issue_number={}\n", *c.issue_number);
  text += fmt::format("comment_id={}\nauthor={}\nrepo={}", broken_fences(c.comment_id),
                      truncate_with_ellipsis(broken_fences(c.author), kAuthorLimit), bounded_repo_line(c));
  text += fmt::format("<<COMMENT_BODY>>\n{}\n<</COMMENT_BODY>>", neutralize_code_fences(c.body));
  if (c.diff_hunk) text += fmt::format("\n<<DIFF_HUNK>>\n{}\n<</DIFF_HUNK>>", neutralize_code_fences(*c.diff_hunk));
  if (!c.head_sha.empty()) {
    text += fmt::format("\n<<IMMUTABLE_HEAD>>\n{}\n<</IMMUTABLE_HEAD>>", broken_fences(c.head_sha));
  }
  if (c.outdated) text += fmt::format("\n<<OUTDATED>>\n{}\n<</OUTDATED>>", *c.outdated ? "true" : "false");
  text += location_block(c);
  text += "\n<</REVIEW_COMMENT_CONTEXT>>";
  return truncate_with_ellipsis(text, kContextLimit);
}

}  // namespace ombrel::review
