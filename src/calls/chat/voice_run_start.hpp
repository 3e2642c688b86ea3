#pragma once

// Chat runs started on behalf of the person on a voice call: the ordinary
// chat send, handed the agent's voice-work settings, the caller's location
// note and, inside a spoken hand-off, its call, images and stored message.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat/routes/routes.hpp"
#include "store/handle.hpp"
#include "calls/calls_room.hpp"
#include "records/auth/auth_session.hpp"
#include "records/work/chat.hpp"
#include "sessions/session_records.hpp"
#include "voice/session/voice_session.hpp"

namespace ombrel::calls {

// Said when the call is live but nobody knows where the person is.
inline constexpr std::string_view kUnknownLocationNote =
    "Where the person is right now is not known. Do not assume a place mentioned earlier in the conversation; for "
    "weather or other local questions, use a place they name or ask which place.";


// The spoken request being carried out, as the hand-off worker holds it.
struct CurrentVoiceHandoff {
  std::optional<std::string> chat_session_id;
  std::optional<std::vector<records::ChatImageAttachment>> attachments;
  // The user message the hand-off stored before it sends.
  std::optional<records::Message> message;
};

// Who starts the run: empty outside a hand-off; the hand-off worker names
// its call and the hand-off. These travel with the one send and nothing
// outlives it.
struct VoiceRunCaller {
  std::shared_ptr<voice::VoiceSession> session;
  std::optional<CurrentVoiceHandoff> handoff;
};

struct VoiceLocationSnapshot {
  double lat = 0;
  double lon = 0;
  std::optional<std::string> place_name;
};

// A copy of where the call says the person is, taken under its lock.
std::optional<VoiceLocationSnapshot> voice_location_snapshot(voice::VoiceSession& session);

// A copy of the hand-off's images when it targets exactly `chat_session_id`.
std::optional<std::vector<records::ChatImageAttachment>> handoff_attachments_for_chat(
    const std::optional<CurrentVoiceHandoff>& handoff, std::string_view chat_session_id);

// The location note of a run: none without a call, the unknown-place note
// without a location.
std::optional<std::string> voice_run_location_note(const std::shared_ptr<voice::VoiceSession>& session);

// The run admitted for the message stored under `client_message_id` in
// `session_id`, read after the send: 500 "Voice request was not admitted"
// without such a message, 409 "No voice run was created" when no run of that
// chat refers to it.
sessions::ApiResult<std::string> admitted_voice_run(const store::AppStore& store, const std::string& session_id,
                                                    const std::string& client_message_id);

// Sends `text` into the chat through the chat send path and returns the id
// of the run it admitted. 409 when the chat already has a live run; the
// send path's own refusals unchanged; 500 "Voice request was not admitted"
// or 409 "No voice run was created" when the send succeeded but the store
// shows no message or no run for `client_message_id`. The admitted run's
// stream is drained in the background, so the run goes on unheard.
boost::asio::awaitable<sessions::ApiResult<std::string>> start_run_from_voice(
    const CallsRoom& room, const records::AuthSession& owner, std::string session_id, std::string agent_id,
    std::string text, std::string client_message_id, VoiceRunCaller caller = {});

}  // namespace ombrel::calls
