#pragma once

// The two guards every direct-call route shares: finding a registered direct
// call the caller may use, and the full permission test behind it.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "records/auth/auth_session.hpp"
#include "voice/broker/broker_state.hpp"

namespace ombrel::voice {

// A direct call as a route holds it after the lookup.
struct FoundDirectCall {
  std::shared_ptr<VoiceSession> session;
  std::shared_ptr<VoiceCallHandle> handle;
};

// True only when every test passes, in this order: the voice switch at
// start-up, OM_GPT_LIVE_VOICE_ENABLED exactly "true" now, the caller admitted
// to voice, the caller's sign-in not expired, `id` a UUID, the session's id
// equal to `id`, the caller owning the entry, the session's owner owning the
// entry, the entry not expired, its handle a direct call that is active, and
// the session live. The caller holds both table locks.
bool check_direct_voice_allowed(const VoiceBrokerState& state, const records::AuthSession& caller,
                                const std::string& id, const VoiceCallEntry& entry, const VoiceSession& session);

// The caller's direct call `id`, marked as seen; otherwise 404 (the only
// status it gives). Stale calls are swept first, so none is ever found.
// Dropping the lookup before it completes releases whatever it holds.
boost::asio::awaitable<std::expected<FoundDirectCall, std::uint16_t>> find_direct_voice_call(
    VoiceBrokerState& state, const records::AuthSession& caller, const std::string& id);

}  // namespace ombrel::voice
