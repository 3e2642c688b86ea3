#pragma once

// The fleet routes. The inventory is in the account interface's contract,
// so the owner broker's route set serves it too, with the same handler.

#include <memory>

#include "http/routing/router.hpp"

namespace ombrel::fleet {

class FleetService;

void register_routes(http::Router& router, std::shared_ptr<const FleetService> service);

}  // namespace ombrel::fleet
