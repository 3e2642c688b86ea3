#pragma once

// The peer routes: a direct message and the runs of a peer. Only a run's
// status and its stop reach a peer; a message and a run start are checked
// and resolved, then end at the Bot Chat contract gate, so nothing is
// delivered. Every answer is HTTP 200 with the peer reply envelope.

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "fleet/peers/peer_registry.hpp"
#include "fleet/peers/peer_settings.hpp"
#include "http/routing/router.hpp"
#include "records/fleet.hpp"

namespace ombrel::fleet {

class FleetService;

// The largest free text a peer route takes, in UTF-8 bytes once trimmed.
inline constexpr std::size_t kPeerTextLimit = 65536;

// `value` trimmed of Unicode white space, when 1 to 65,536 bytes remain;
// else invalid_request "<field> must be 1-65536 UTF-8 bytes".
std::expected<std::string, records::PeerError> validate_peer_text(std::string_view value, std::string_view field);

// POST /api/peer/dm: the message, then the peer, then the gate. Always a
// refusal; nothing is sent.
records::PeerError send_peer_dm(const PeerSettings& settings, std::string_view agent_home,
                                const records::PeerDmRequest& request);

// POST /api/peer/runs: the input, the idempotency key, the peer, the peer's
// capabilities (one GET), then the gate. Always a refusal; no run is made.
boost::asio::awaitable<records::PeerError> start_peer_run(const PeerSettings& settings, std::string_view agent_home,
                                                          const records::PeerRunRequest& request);

// A run's status (GET v1/runs/<id>) or its stop (POST v1/runs/<id>/stop with
// the body {}), the run id checked before the peer is resolved.
boost::asio::awaitable<std::expected<records::PeerRunStatusData, records::PeerError>> control_peer_run(
    const PeerSettings& settings, std::string_view agent_home, const records::PeerRunControlRequest& request,
    bool stop);

boost::asio::awaitable<std::expected<records::PeerRunStatusData, records::PeerError>> get_peer_run_status(
    const PeerSettings& settings, std::string_view agent_home, const records::PeerRunControlRequest& request);
boost::asio::awaitable<std::expected<records::PeerRunStatusData, records::PeerError>> stop_peer_run(
    const PeerSettings& settings, std::string_view agent_home, const records::PeerRunControlRequest& request);

// POST /api/peer/dm, /api/peer/runs, /api/peer/runs/status and
// /api/peer/runs/stop.
void register_peer_routes(http::Router& router, std::shared_ptr<const FleetService> service);

}  // namespace ombrel::fleet
