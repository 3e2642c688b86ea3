#include "runs/launch/request_actor.hpp"

#include "http/request.hpp"

namespace ombrel::runs {

core::Result<std::string> resolve_request_actor(const records::AuthSession* session,
                                                const std::optional<std::string>& broker_actor) {
  if ((session != nullptr) == broker_actor.has_value()) {
    return core::fail("authenticated actor required", core::ErrorCode::unauthenticated);
  }
  if (session != nullptr) return session->sub;
  return *broker_actor;
}

std::optional<std::string> request_broker_actor(const http::Request& request) {
  if (const auto* actor = request.extension<records::BrokerActor>()) return actor->principal;
  return std::nullopt;
}

}  // namespace ombrel::runs
