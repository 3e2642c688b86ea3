#include "http/routing/cors.hpp"

#include <algorithm>
#include <memory>

namespace ombrel::http {

namespace asio = boost::asio;

namespace {

void add_common(Reply& reply, const CorsPolicy& policy, const Request& request) {
  if (auto origin = request.headers.get("origin")) {
    const auto& allowed = policy.allowed_origins;
    if (std::find(allowed.begin(), allowed.end(), *origin) != allowed.end()) {
      reply.headers.set("access-control-allow-origin", std::string(*origin));
    }
  }
  reply.headers.set("access-control-allow-credentials", "true");
  reply.headers.add("vary", std::string(kCorsVary));
}

}  // namespace

Middleware cors_layer(CorsPolicy policy) {
  auto shared = std::make_shared<const CorsPolicy>(std::move(policy));
  return [shared](Request& request, Next next) -> asio::awaitable<Reply> {
    if (request.method == "OPTIONS") {
      Reply reply(200);
      add_common(reply, *shared, request);
      reply.headers.set("access-control-allow-methods", std::string(kCorsAllowMethods));
      reply.headers.set("access-control-allow-headers", std::string(kCorsAllowHeaders));
      co_return reply;
    }
    Reply reply = co_await next(request);
    // A layer inside may have set its own allow-origin; the policy decides.
    reply.headers.remove("access-control-allow-origin");
    add_common(reply, *shared, request);
    reply.headers.set("access-control-expose-headers", std::string(kCorsExposeHeaders));
    co_return reply;
  };
}

}  // namespace ombrel::http
