#include "http/redaction/redaction_boundary.hpp"

#include "redaction/boundary.hpp"

#include <string>
#include <utility>

namespace ombrel::http {

namespace asio = boost::asio;
using redaction::BoundaryAction;
using redaction::BoundaryResult;
using redaction::ReplyFacts;

namespace {

asio::awaitable<http::Reply> boundary_layer(http::Request& request, http::Next next) {
  // Copied before the inner layers run: they may rewrite the request.
  const std::string path(request.path());
  http::Reply reply = co_await next(request);

  ReplyFacts facts;
  facts.request_path = path;
  facts.status = reply.status;
  facts.credential_egress_marker = std::exchange(reply.credential_egress, false);
  // Read after the inner layers: by then the router has matched the
  // request, even when the transport left the match to it.
  facts.exemption = request.route_traits().boundary;
  facts.content_type = reply.content_type();
  if (std::exchange(reply.display_sanitized, false)) {
    if (const std::string* text = reply.text_body()) {
      facts.display_sanitized = true;
      facts.body_size = text->size();
    }
  }
  if (redaction::boundary_action(facts) == BoundaryAction::kPassUnchanged) co_return reply;

  // Handlers produce JSON whole, as a text body. Shared bodies and streams
  // are static files of the web client (and SSE, whose emitters redact their
  // own data): they pass unchanged and never pay for a rewrite.
  const std::string* text = reply.text_body();
  if (text == nullptr) co_return reply;
  std::string_view body = *text;

  BoundaryResult result = redaction::apply_redaction_boundary(facts, body);
  switch (result.kind) {
    case BoundaryResult::Kind::kUnchanged:
      co_return reply;
    case BoundaryResult::Kind::kRewritten:
      reply.body = std::move(result.body);
      co_return reply;
    case BoundaryResult::Kind::kFailed:
      break;
  }
  co_return http::Reply(redaction::kBoundaryFailureStatus, std::string(redaction::kBoundaryFailureContentType),
                        std::string(redaction::kBoundaryFailureBody));
}

}  // namespace

http::Middleware redaction_boundary_middleware() { return &boundary_layer; }

StaticFilesOptions redacted_static_files_options(StaticFilesOptions options) {
  options.json_rewrite = [](std::string_view body) { return redaction::rewrite_json_reply_body(body); };
  options.json_failure = [] {
    return Reply(redaction::kBoundaryFailureStatus, std::string(redaction::kBoundaryFailureContentType),
                 std::string(redaction::kBoundaryFailureBody));
  };
  options.json_file_limit = redaction::kBoundaryBodyLimit;
  return options;
}

}  // namespace ombrel::http
