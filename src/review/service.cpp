#include "review/service.hpp"

#include <memory>
#include <utility>

#include "core/text/text.hpp"
#include "http/json_payload.hpp"
#include "http/routing/route_binder.hpp"
#include "review/resolve.hpp"

namespace ombrel::review {

namespace {

boost::asio::awaitable<http::Reply> resolve_route(std::shared_ptr<const ReviewService> service,
                                                  http::Request& request) {
  auto payload = http::read_json_payload<ResolveReviewCommentPayload>(request);
  if (!payload) co_return std::move(payload.error());
  const ResolveReviewCommentReply reply = co_await resolve_review_comment(*service, std::move(*payload));
  co_return http::json_reply(json::to_text(reply));
}

}  // namespace

std::optional<std::string> github_token(const GithubTokenVariables& vars) {
  for (const auto* value : {&vars.github_token, &vars.gh_token, &vars.ombrel_github_token}) {
    if (!*value || !core::is_valid_utf8(**value)) continue;
    const std::string_view trimmed = core::trim(**value);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  }
  return std::nullopt;
}

ReviewService::ReviewService(const core::ServiceContext& context, ReviewSettings settings, CodeHostBases bases)
    : context_(context), settings_(std::move(settings)), bases_(std::move(bases)), token_(github_token(settings_.tokens)) {}

void ReviewService::register_routes(http::RouteSets& routes) const {
  const auto bind = http::route_binder(shared_from_this());
  routes.main.post("/api/review-comments/resolve", bind(&resolve_route));
}

}  // namespace ombrel::review
