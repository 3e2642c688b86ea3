#pragma once

// The guard that the voice session routes pass (the caller's own live call,
// or a bare 404/410), and the route by which the client approves or denies a
// voice action that waits for the user's confirmation:
//   POST /api/collection/voice/sessions/:id/actions/:request_id

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/reply.hpp"
#include "http/request.hpp"
#include "json/codec.hpp"
#include "records/auth/auth_session.hpp"
#include "voice/broker/broker_state.hpp"

namespace ombrel::voice {

// The decision route's body: {"approved": bool}, or [bool].
struct ActionDecision {
  bool approved = false;
};

// The caller's own registered call `id` and its session, the call marked as
// seen; otherwise 404, or 410 for the caller's call replaced by a takeover
// within the window. An id that is not a UUID is refused before any lock.
boost::asio::awaitable<std::expected<std::shared_ptr<VoiceSession>, std::uint16_t>> guard_voice_session(
    VoiceBrokerState& state, const records::AuthSession& caller, const std::string& id);

boost::asio::awaitable<http::Reply> decide_voice_action(const std::shared_ptr<VoiceBrokerState>& state,
                                                        http::Request& request);

}  // namespace ombrel::voice

OMBREL_JSON_DECLARE_CODEC(ombrel::voice::ActionDecision);
