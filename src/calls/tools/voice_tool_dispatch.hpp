#pragma once

// One voice tool request of a live call, whichever transport carried it:
// validation, the live check, the scope of a call bound to one chat, one
// answer per request id, the person's confirmation of a change, then the
// operation. The call's tool lock serialises its requests from every
// transport.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "calls/calls_room.hpp"
#include "calls/chat/voice_run_start.hpp"
#include "core/time/clock.hpp"
#include "sessions/session_records.hpp"
#include "voice/session/voice_session.hpp"
#include "voice/wire/voice_tool_protocol.hpp"

namespace ombrel::calls {

// Distinct request ids one call may complete.
inline constexpr std::size_t kVoiceToolCacheSize = 128;

inline constexpr std::string_view kVoiceCallEnded = "Voice session has ended; accepted tasks are not cancelled";
inline constexpr std::string_view kVoiceChatScopeRefusal =
    "This voice call is bound to one chat. Use the Ombrel floater for cross-session actions.";
inline constexpr std::string_view kVoiceRequestIdReused = "Request id was already used with another payload";
inline constexpr std::string_view kVoiceActionLimit = "This call reached its action limit";


// The confirmation window of a service whose waits are scaled (black-box
// tests set a scale below 1).
core::Clock::Duration scaled_voice_confirmation_window(double duration_scale);

// {"accepted": false, "message": "No action was performed.", "status": "denied_or_expired"}.
nlohmann::json voice_refusal_object();
// {"accepted": false, "message": <clipped>, "status": "failed"}.
nlohmann::json voice_failure_object(std::string_view message);

// The outcome of one request. A dispatch abandoned at a wait (its coroutine
// cancelled or destroyed) lets go of the tool lock, caches nothing and
// leaves its pending entry closed.
boost::asio::awaitable<sessions::ApiResult<nlohmann::json>> dispatch_voice_tool_request(
    const CallsRoom& room, voice::Action action, voice::VoiceSession& session);

// The reply object of one request, written compact, once the request is
// fully handled. A result comes with the text written when it was stored,
// so a retry answered from the cache copies and writes no value.
boost::asio::awaitable<std::string> voice_action_reply_text(const CallsRoom& room, voice::VoiceSession& session,
                                                            voice::Action action);

}  // namespace ombrel::calls
