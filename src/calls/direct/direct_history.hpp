#pragma once

// The recent conversation of a direct call's chat, as the call's provider
// instructions quote it.

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "sessions/session_records.hpp"
#include "voice/session/voice_session.hpp"

namespace ombrel::calls {

// [{"role", "text"}], oldest first (build_voice_history_text of the chat's
// messages with its stored summary); empty when the messages cannot be
// loaded. A chat missing from the store only loses its summary. Never fails.
boost::asio::awaitable<nlohmann::json> voice_history_messages(const sessions::SessionsContext& ctx,
                                                              const voice::VoiceSession& session);

}  // namespace ombrel::calls
