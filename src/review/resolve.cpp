#include "review/resolve.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <limits>
#include <utility>
#include <vector>

#include "core/text/text.hpp"
#include "json/record.hpp"
#include "http/server/tls_settings.hpp"
#include "redaction/registry.hpp"
#include "review/service.hpp"

namespace ombrel::json {

using review::ResolveReviewCommentPayload;
using review::ResolveReviewCommentReply;

template <>
struct Record<ResolveReviewCommentPayload> {
  static constexpr std::string_view name = "ResolveReviewCommentPayload";
  static constexpr FieldInfo fields[] = {
      field<&ResolveReviewCommentPayload::review_task_id>("review_task_id"),
      field<&ResolveReviewCommentPayload::raw_url>("raw_url"),
      field<&ResolveReviewCommentPayload::expected_head_sha>("expected_head_sha"),
  };
};

template <>
struct Record<ResolveReviewCommentReply> {
  static constexpr std::string_view name = "ResolveReviewCommentReply";
  static constexpr FieldInfo fields[] = {
      field<&ResolveReviewCommentReply::ok>("ok"),
      field<&ResolveReviewCommentReply::context>("context"),
      field<&ResolveReviewCommentReply::error>("error"),
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::review::ResolveReviewCommentPayload);
OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::review::ResolveReviewCommentReply);

namespace ombrel::review {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kRequestFailed = "GitHub request failed: ";

std::unexpected<CommentFetchFailure> failed(std::uint16_t status, std::string message = {}) {
  return std::unexpected(CommentFetchFailure{status, std::move(message)});
}

// A header value holds no control byte but tab; curl would otherwise send
// the token's line break as a header of its own.
bool is_header_value(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7F) return false;
  }
  return true;
}

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : scheme == "http" ? 80 : 0; }

// Where a redirect of `from` leads when it stays on the same scheme, host
// and port; none for any other.
std::optional<std::string> same_origin_target(const std::string& from, std::string_view location) {
  const auto base = boost::urls::parse_uri(from);
  const auto ref = boost::urls::parse_uri_reference(location);
  if (!base || !ref) return std::nullopt;
  boost::urls::url target;
  if (!boost::urls::resolve(*base, *ref, target)) return std::nullopt;
  const auto port_of = [](const auto& u) {
    return u.has_port() ? u.port_number() : default_port(core::ascii_lower(u.scheme()));
  };
  if (core::ascii_lower(target.scheme()) != core::ascii_lower(base->scheme()) ||
      core::ascii_lower(target.encoded_host()) != core::ascii_lower(base->encoded_host()) ||
      port_of(target) != port_of(*base)) {
    return std::nullopt;
  }
  target.remove_fragment();
  return std::string(target.buffer());
}

bool is_followed_redirect(long status) { return status == 301 || status == 302 || status == 307 || status == 308; }

std::expected<Json, CommentFetchFailure> classify(long status, const std::string& text) {
  if (status >= 200 && status <= 299) {
    auto value = json::parse(text);
    if (!value) return failed(502, "GitHub JSON decode failed: " + value.error().text());
    return std::move(*value);
  }
  if (status == 401 || status == 403 || status == 404 || status == 410) return failed(static_cast<std::uint16_t>(status));
  if (core::ascii_lower(text).find("deprecated") != std::string::npos) return failed(410);
  return failed(502, std::string(kRequestFailed) + text);
}

const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// Integers within the signed 64-bit range; fractions, exponents and larger
// integers count as absent.
std::optional<std::int64_t> line_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  if (v->is_number_unsigned()) {
    const auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<std::int64_t>();
  return std::nullopt;
}

std::optional<bool> bool_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::string author_of(const Json& comment) {
  const Json* user = member(comment, "user");
  if (user == nullptr) return "unknown";
  auto login = text_member(*user, "login");
  return login ? truncate_with_ellipsis(*login, kAuthorLimit) : "unknown";
}

// The fields both kinds fill the same way.
ReviewCommentContext resolved_base(const Json& comment, const ReviewCommentLink& link, std::string head,
                                   const core::Clock& clock, std::string_view web_base, std::string_view segment) {
  ReviewCommentContext c;
  c.id = link.comment_id;
  c.kind = link.kind;
  c.canonical_url = fmt::format("{}/{}/{}/{}", web_base, link.repo, segment, link.number);
  c.repo = link.repo;
  c.comment_id = link.comment_id;
  c.author = author_of(comment);
  c.body = truncate_with_ellipsis(text_member(comment, "body").value_or(""), kBodyLimit);
  c.head_sha = std::move(head);
  c.state = ReviewCommentState::resolved;
  c.updated_at = review_time_now(clock);
  return c;
}

ResolveReviewCommentReply fallback_reply(std::string_view link, std::string_view default_repo, std::string error,
                                         const ReviewService& service) {
  ResolveReviewCommentReply reply;
  reply.context = build_fallback_context(link, default_repo, service.context().clock, service.bases().web);
  reply.error = std::move(error);
  return reply;
}

ResolveReviewCommentReply fetch_failure_reply(std::string_view link, const ReviewCommentLink& parsed,
                                              const CommentFetchFailure& failure, const ReviewService& service) {
  std::string code;
  std::string message;
  switch (failure.status) {
    case 401: code = "github-auth-failed", message = "GitHub authentication failed"; break;
    case 403: code = "github-forbidden", message = "GitHub access forbidden"; break;
    case 404: code = "github-not-found", message = "GitHub comment not found"; break;
    case 410: code = "github-outdated", message = "GitHub comment anchor is outdated"; break;
    default:
      code = "github-resolve-failed";
      message = truncate_with_ellipsis(failure.message, kErrorMessageLimit);
      break;
  }
  ResolveReviewCommentReply reply = fallback_reply(link, parsed.repo, message, service);
  reply.context.error_code = std::move(code);
  reply.context.error_message = std::move(message);
  reply.context.updated_at = review_time_now(service.context().clock);
  reply.context.formatted_context = format_review_comment_context(reply.context);
  return reply;
}

http::ClientOptions fetch_options(const ReviewSettings& settings) {
  http::ClientOptions options;
  options.connect_timeout = settings.fetch_limit;
  options.total_timeout = settings.fetch_limit;
  options.max_body = kMaxCommentReplyBytes;
  options.follow_redirects = false;
  http::apply_tls_ca_setting(options, settings.ca_file);
  return options;
}

}  // namespace

std::string github_comment_rest_url(std::string_view rest_base, const ReviewCommentLink& link) {
  const std::string_view kind = link.kind == ReviewCommentKind::pull_review ? "pulls" : "issues";
  return fmt::format("{}/repos/{}/{}/comments/{}", rest_base, link.repo, kind, link.comment_id);
}

boost::asio::awaitable<std::expected<Json, CommentFetchFailure>> fetch_github_comment(const http::ClientOptions& options,
                                                                                      std::string url,
                                                                                      std::string token) {
  if (!is_header_value(token)) co_return failed(502, std::string(kRequestFailed) + "invalid authorization header value");
  http::ClientRequest request;
  request.method = "GET";
  request.headers = {{"authorization", "Bearer " + token},
                     {"Accept", "application/vnd.github+json"},
                     {"X-GitHub-Api-Version", "2022-11-28"},
                     {"User-Agent", "ombrel"}};
  for (int hop = 0;; ++hop) {
    request.url = url;
    auto response = co_await http::fetch_detailed(request, options);
    if (!response) co_return failed(502, std::string(kRequestFailed) + response.error().error.message);
    if (is_followed_redirect(response->status) && hop < kMaxRedirectHops) {
      if (auto location = response->headers.get("location")) {
        if (auto next = same_origin_target(url, *location)) {
          url = std::move(*next);
          continue;
        }
      }
    }
    const std::string text =
        redaction::redact_text(core::utf8_lossy(response->body), redaction::PathPolicy::Basename, true).text;
    co_return classify(response->status, text);
  }
}

std::string comment_head(const Json& comment, ReviewCommentKind kind) {
  if (member(comment, "original_commit_id") != nullptr || kind == ReviewCommentKind::issue_comment) {
    return text_member(comment, "original_commit_id").value_or("");
  }
  return text_member(comment, "commit_id").value_or("");
}

ReviewCommentContext build_pull_review_context(const Json& comment, const ReviewCommentLink& link, std::string head,
                                               const core::Clock& clock, std::string_view web_base) {
  ReviewCommentContext c = resolved_base(comment, link, std::move(head), clock, web_base, "pull");
  c.pull_request_number = link.number;
  c.path = text_member(comment, "path");
  c.line_start = line_member(comment, "line");
  c.line_end = line_member(comment, "original_line");
  c.original_line = c.line_end;
  if (auto hunk = text_member(comment, "diff_hunk")) c.diff_hunk = truncate_with_ellipsis(*hunk, kDiffHunkLimit);
  c.outdated = bool_member(comment, "outdated");
  c.raw_url = c.canonical_url + "#discussion_r" + link.comment_id;
  c.formatted_context = format_review_comment_context(c);
  return c;
}

ReviewCommentContext build_issue_comment_context(const Json& comment, const ReviewCommentLink& link, std::string head,
                                                 const core::Clock& clock, std::string_view web_base) {
  ReviewCommentContext c = resolved_base(comment, link, std::move(head), clock, web_base, "issues");
  c.issue_number = link.number;
  c.raw_url = c.canonical_url + "#issuecomment-" + link.comment_id;
  c.formatted_context = format_review_comment_context(c);
  return c;
}

boost::asio::awaitable<ResolveReviewCommentReply> resolve_review_comment(const ReviewService& service,
                                                                         ResolveReviewCommentPayload payload) {
  const std::string link(core::trim(payload.raw_url));
  if (link.empty()) co_return fallback_reply(link, "", "url-empty", service);
  if (link.size() > kMaxLinkBytes) co_return fallback_reply(link, "", "url-too-long", service);
  const std::optional<std::string>& token = service.token();
  if (!token) co_return fallback_reply(link, "", "github-token-unavailable", service);
  const auto parsed = parse_review_comment_link(link, service.bases().web);
  if (!parsed) co_return fallback_reply(link, "", "unsupported-or-foreign-url", service);

  auto fetched = co_await fetch_github_comment(fetch_options(service.settings()),
                                               github_comment_rest_url(service.bases().rest, *parsed), *token);
  if (!fetched) co_return fetch_failure_reply(link, *parsed, fetched.error(), service);

  const core::Clock& clock = service.context().clock;
  std::string head = comment_head(*fetched, parsed->kind);
  if (payload.expected_head_sha && !head.empty() && *payload.expected_head_sha != head) {
    ResolveReviewCommentReply reply = fallback_reply(link, parsed->repo, "head-sha-mismatch", service);
    reply.context.error_code = "head-sha-mismatch";
    reply.context.error_message = fmt::format("Immutable head mismatch: expected {}, got {}", *payload.expected_head_sha, head);
    co_return reply;
  }
  ResolveReviewCommentReply reply;
  reply.ok = true;
  reply.context = parsed->kind == ReviewCommentKind::pull_review
                      ? build_pull_review_context(*fetched, *parsed, std::move(head), clock, service.bases().web)
                      : build_issue_comment_context(*fetched, *parsed, std::move(head), clock, service.bases().web);
  co_return reply;
}

}  // namespace ombrel::review
