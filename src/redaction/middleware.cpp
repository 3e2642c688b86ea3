#include "redaction/middleware.hpp"

#include "redaction/boundary.hpp"

#include <string>
#include <utility>

namespace ombrel::redaction {

namespace asio = boost::asio;

namespace {

asio::awaitable<http::Reply> boundary_layer(http::Request& request, http::Next next) {
  // Copied before the inner layers run: they may rewrite the request.
  const std::string path(request.path());
  http::Reply reply = co_await next(request);

  ReplyFacts facts;
  facts.request_path = path;
  facts.status = reply.status;
  facts.credential_egress_marker = std::exchange(reply.credential_egress, false);
  facts.content_type = reply.content_type();
  if (boundary_action(facts) == BoundaryAction::kPassUnchanged) co_return reply;

  // JSON replies are produced whole by handlers; a streamed JSON body is
  // collected up to the bound, like any other.
  std::string collected;
  std::string_view body;
  if (auto* stream = reply.stream_body()) {
    while (auto piece = co_await stream->next()) {
      if (collected.size() + piece->size() > kBoundaryBodyLimit) {
        collected.clear();
        facts.status = 0;  // marks the overflow below
        break;
      }
      collected += *piece;
    }
    if (facts.status == 0) {
      co_return http::Reply(kBoundaryFailureStatus, std::string(kBoundaryFailureContentType),
                            std::string(kBoundaryFailureBody));
    }
    body = collected;
  } else if (reply.upgrade_body() != nullptr) {
    co_return reply;
  } else {
    body = reply.buffered_body();
  }

  BoundaryResult result = apply_redaction_boundary(facts, body);
  switch (result.kind) {
    case BoundaryResult::Kind::kUnchanged:
      if (!collected.empty()) reply.body = std::move(collected);
      co_return reply;
    case BoundaryResult::Kind::kRewritten:
      reply.body = std::move(result.body);
      co_return reply;
    case BoundaryResult::Kind::kFailed:
      break;
  }
  co_return http::Reply(kBoundaryFailureStatus, std::string(kBoundaryFailureContentType),
                        std::string(kBoundaryFailureBody));
}

}  // namespace

http::Middleware redaction_boundary_middleware() { return &boundary_layer; }

}  // namespace ombrel::redaction
