#pragma once

// The lines a voice call adds to its chat: finished transcript lines from
// the call's queue and the request texts of its hand-offs. Each becomes a
// chat message, the store is saved and the line is shown to the call. A
// request that arrives through both paths is stored once.

#include <expected>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "records/work/chat.hpp"
#include "store/commit.hpp"
#include "voice/session/voice_session.hpp"

namespace ombrel::calls {

inline constexpr std::string_view kVoiceTranscriptDetails = "Voice conversation";
inline constexpr std::size_t kVoiceTranscriptEventBytes = 16000;

enum class TranscriptSource { transcript_line, handoff };

// A message of the call's chat as a call writes it: fresh ids, the call's
// provider and model, "now"; `client_prefix` goes before "voice:…".
records::Message new_voice_message(const voice::VoiceSession& session, records::MessageRole role, std::string content,
                                   const core::Clock& clock, std::string_view client_prefix = {});

// The "transcript" event of a stored line.
nlohmann::json voice_transcript_event(std::string_view role, std::string_view text, std::string_view message_id,
                                      std::string_view session_id);

// Stores the line in the call's chat and pushes its transcript event. A user
// line equal (normalised) to the last one, arriving through the path that
// has not delivered it yet, is absorbed: nothing stored, no event. 404
// "Voice chat was removed"; 500 with the save's text when the save failed
// (the line stays in memory and reaches the file with a later save).
boost::asio::awaitable<core::Result<void>> append_voice_transcript(const store::Committer& committer, std::string role,
                                                                   std::string text, voice::VoiceSession& session,
                                                                   TranscriptSource source, const core::Clock& clock);

}  // namespace ombrel::calls
