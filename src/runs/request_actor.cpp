#include "runs/request_actor.hpp"

namespace ombrel::runs {

std::expected<std::string, http::ApiError> resolve_request_actor(const records::AuthSession* session,
                                                                 const std::optional<std::string>& broker_actor) {
  if ((session != nullptr) == broker_actor.has_value()) {
    return std::unexpected(http::ApiError{401, "authenticated actor required"});
  }
  if (session != nullptr) return session->sub;
  return *broker_actor;
}

std::optional<std::string> request_broker_actor(const http::Request& request) {
  if (const auto* actor = request.extension<records::BrokerActor>()) return actor->principal;
  return std::nullopt;
}

}  // namespace ombrel::runs
