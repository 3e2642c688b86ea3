#include "api/routes/redaction_routes.hpp"

#include "json/body.hpp"
#include "records/auth/exposure.hpp"
#include "api/routes/redaction_replies.hpp"

#include <nlohmann/json.hpp>

namespace ombrel::api {

namespace asio = boost::asio;

namespace {


asio::awaitable<http::Reply> redact_text_handler(http::Request& request) {
  if (auto body = http::read_body(request); !body) co_return std::move(body.error());
  auto payload = json::read_json_body<records::RedactionRequest>(request.headers.get("content-type"), request.body);
  if (!payload) {
    co_return http::body_rejection_reply(payload.error());
  }
  auto reply = redaction_reply(*payload);
  if (!reply) co_return http::error_response(400, reply.error().message);
  co_return http::json_value_reply(*reply);
}

}  // namespace

void register_redaction_routes(http::Router& router) {
  // The reply is the redaction the caller asked for, under the caller's path
  // policy; redacting it again by the display rules would change the value
  // and belie its counts.
  http::RouteTraits redact;
  redact.boundary.whole_reply = true;
  router.post("/api/redaction", &redact_text_handler, redact);
  router.get("/api/redaction/snapshot", [](http::Request&) -> asio::awaitable<http::Reply> {
    co_return http::json_value_reply(redaction_snapshot_reply());
  });
  router.get("/api/redaction/metrics", [](http::Request&) -> asio::awaitable<http::Reply> {
    co_return http::json_value_reply(redaction_metrics_reply());
  });
}

}  // namespace ombrel::api
