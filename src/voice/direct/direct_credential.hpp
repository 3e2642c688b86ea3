#pragma once

// The two ways a running direct call hands its client a credential: the one
// minted at the start, given once, and for an xai call a one-time ticket for
// the service's own relayed transport.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"
#include "voice/broker/broker_state.hpp"
#include "voice/direct/direct_call.hpp"

namespace ombrel::voice {

// Counted mints a call may make: Gemini tokens after the prefetched one and
// transport tickets after the first.
inline constexpr std::uint64_t kDirectCredentialMints = 30;
inline constexpr std::chrono::seconds kTransportTicketLife{30};

// Takes the credential minted at the start out of the call; none once taken.
std::optional<VoiceCredential> take_prefetched_voice_credential(DirectVoiceCall& call);

// Counts one mint; false when the call had already made its 30 (the count
// still grows).
bool count_direct_credential_mint(DirectVoiceCall& call);

// A new transport ticket for the xai call behind `handle`, valid 30 seconds,
// replacing any earlier one: {"credential": ticket, "expires_at": now + 30
// (Unix seconds), "url": "/api/collection/voice/sessions/<id>/transport"}
// with `id` as the request gave it. 404 when the call is no active xai call,
// 409 while its transport is connected, 429 past the mint limit.
std::expected<VoiceCredential, std::uint16_t> issue_voice_transport_ticket(const VoiceCallHandle& handle,
                                                                           std::string_view id,
                                                                           const core::Clock& clock);

}  // namespace ombrel::voice
