#pragma once

// The fleet module: the gateways and the fleet, every gateway's inventory,
// the withdrawal of the MCP OAuth flows of the unreachable ones; deploy
// helpers still running end at the stop.

#include <memory>
#include <utility>

#include "http/module.hpp"
#include "fleet/service.hpp"

namespace ombrel::fleet {

inline http::ModuleOf<FleetService> fleet_module(const http::ModuleContext& context,
                                                 std::shared_ptr<tovrin::Platform> platform, FleetOauthParts oauth,
                                                 FleetSettings settings, std::shared_ptr<const auth::AuthState> auth,
                                                 std::shared_ptr<approvals::Registry> approvals,
                                                 BotChatStores bot_chat) {
  auto service = std::make_shared<FleetService>(context.service, std::move(platform), std::move(oauth),
                                                std::move(settings),
                                                std::move(auth), std::move(approvals), std::move(bot_chat));
  return {http::service_module("fleet", service), service};
}

}  // namespace ombrel::fleet
