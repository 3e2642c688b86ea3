#pragma once

// The gateway command routes (see gateway_commands.hpp for what each runs).

#include <boost/asio/awaitable.hpp>

#include "fleet/gateway/gateway_commands.hpp"
#include "http/reply.hpp"
#include "http/request.hpp"
#include "tovrin/gateways/gateway_fanout.hpp"

namespace ombrel::fleet {

class FleetService;

// A finished command as the 200 reply (whatever its exit status), or the
// error reply.
http::Reply gateway_action_reply(const core::Result<tovrin::CommandOutcome>& outcome);

// The guard, the approver role, `validate`, the command and the reply; the
// route's body has been read by then.
boost::asio::awaitable<http::Reply> run_gateway_command(const FleetService& service, const http::Request& request,
                                                        const GatewayValidation& validate);

// POST /api/gateway/action
boost::asio::awaitable<http::Reply> run_gateway_action(const FleetService& service, http::Request& request);
// POST /api/gateway/pairing/approve, /revoke, /clear-pending
boost::asio::awaitable<http::Reply> approve_gateway_pairing(const FleetService& service, http::Request& request);
boost::asio::awaitable<http::Reply> revoke_gateway_pairing(const FleetService& service, http::Request& request);
boost::asio::awaitable<http::Reply> clear_pending_gateway_pairings(const FleetService& service,
                                                                   http::Request& request);
// POST /api/gateway/approvals/resolve: runs nothing, changes nothing.
boost::asio::awaitable<http::Reply> resolve_gateway_approval(const FleetService& service, http::Request& request);

}  // namespace ombrel::fleet
