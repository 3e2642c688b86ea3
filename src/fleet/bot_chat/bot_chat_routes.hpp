#pragma once

// The Bot Chat routes: the local open, the directory and the peer open.
// Registered only by a fleet service that has the store and the sessions
// service.

#include <memory>

#include "http/routing/router.hpp"

namespace ombrel::fleet {

class FleetService;

void register_bot_chat_routes(http::Router& router, std::shared_ptr<const FleetService> service);

}  // namespace ombrel::fleet
