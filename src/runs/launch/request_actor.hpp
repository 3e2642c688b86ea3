#pragma once

// Who a request acts for: a run's owner principal is the actor of the chat
// request that started it, and the approvals of that run answer to the same
// actor, so both sides apply this one rule.

#include <expected>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "records/auth/auth_session.hpp"

namespace ombrel::http {
class Request;
}

namespace ombrel::runs {

// The identity a request is made under: exactly one of a signed-in session
// (its subject) and a broker actor (its principal). unauthenticated
// "authenticated actor required" otherwise.
core::Result<std::string> resolve_request_actor(const records::AuthSession* session,
                                                const std::optional<std::string>& broker_actor);

// The principal of the broker actor a relayed request carries; nothing for
// a request that did not come through the owner broker.
std::optional<std::string> request_broker_actor(const http::Request& request);

}  // namespace ombrel::runs
