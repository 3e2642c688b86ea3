#pragma once

// The pairing routes. A phone starts with POST /api/pairing/initiate and
// polls POST /api/pairing/poll (both public); the operator looks the code up,
// approves or denies it, lists and revokes paired devices (behind the route
// layers); a paired phone exchanges its bearer token for a single-use voice
// transport ticket.

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "auth/pairing/pairing.hpp"
#include "auth/state.hpp"
#include "http/routing/router.hpp"
#include "redaction/boundary.hpp"

namespace ombrel::auth {

// The boundary lets this reply through unredacted only with the credential
// marker: redaction would destroy the ticket.
inline constexpr std::string_view kVoiceCredentialContentType = redaction::kVoiceCredentialContentType;

boost::asio::awaitable<http::Reply> initiate_pairing(std::shared_ptr<PairingState> state, http::Request& request);
boost::asio::awaitable<http::Reply> poll_pairing(std::shared_ptr<PairingState> state, http::Request& request);
boost::asio::awaitable<http::Reply> check_pairing_code(std::shared_ptr<PairingState> state, http::Request& request);
boost::asio::awaitable<http::Reply> approve_pairing(std::shared_ptr<PairingState> state, http::Request& request);
boost::asio::awaitable<http::Reply> deny_pairing(std::shared_ptr<PairingState> state, http::Request& request);
boost::asio::awaitable<http::Reply> list_paired_devices(std::shared_ptr<PairingState> state, http::Request& request);
boost::asio::awaitable<http::Reply> revoke_paired_device(std::shared_ptr<PairingState> state, http::Request& request);
boost::asio::awaitable<http::Reply> issue_mobile_transport_auth(std::shared_ptr<PairingState> state,
                                                                http::Request& request);

// A UUID in one of its four text forms: 32 hex digits, hyphenated (36),
// braced (38) or "urn:uuid:" and the hyphenated form (45).
bool is_uuid_text(std::string_view text);

// Both register nothing for a state built without pairing (build_auth_state
// always loads it; tests of other layers may leave it out).

// POST /api/pairing/initiate and POST /api/pairing/poll.
void register_public_pairing_routes(http::Router& router, std::shared_ptr<AuthState> state);

// GET /api/pairing/check-code, POST /api/pairing/approve, POST
// /api/pairing/deny, GET /api/pairing/devices, POST /api/pairing/revoke and
// POST /api/collection/voice/sessions/:id/mobile-transport-auth.
void register_pairing_routes(http::Router& router, std::shared_ptr<AuthState> state);

}  // namespace ombrel::auth
