#pragma once

// Unwrapping the envelope of a relayed voice request on the owner: the
// caller's authentication window, the admission ticket of the voice
// transport, and the real body inside.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "records/auth/auth_session.hpp"

namespace ombrel::brokers {

inline constexpr std::int64_t kVoiceWindowSeconds = 900;
inline constexpr std::size_t kVoiceBodyMaxBytes = 1'048'576;
inline constexpr std::size_t kVoiceTicketLength = 36;

// The owner's configured voice identity, as the caller's session takes it.
struct VoiceIdentityView {
  std::string_view provider;
  std::string_view sub;
};

// What a relayed voice request runs as: the session of the owner's voice
// identity, the body that replaces the envelope, and the admission ticket of
// the voice transport.
struct VoiceAdmission {
  records::AuthSession session;
  std::string body;
  std::optional<std::string> ticket;
};

// Checks and unwraps `envelope_text`, the decoded body of a request signed at
// `request_timestamp`. `ticket_required` holds for the voice transport route
// (which also takes no body). Fails with "voice identity is unavailable",
// "invalid voice envelope", "voice authentication expired or outside bounds",
// "invalid voice admission ticket", "invalid voice body", "voice body exceeds
// bounds" or "voice authentication expiry".
core::Result<VoiceAdmission> parse_voice_envelope(std::optional<VoiceIdentityView> identity,
                                                  std::int64_t request_timestamp, std::string_view envelope_text,
                                                  bool ticket_required, const core::Clock& clock);

}  // namespace ombrel::brokers
