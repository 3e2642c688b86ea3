#pragma once

// The road from a call's voice queue to the agent: one worker per call
// stores the transcript lines in the call's chat and starts one task per
// spoken request, which repeats, steers the chat's active run, answers at
// once through the quick worker or starts a chat run, and then watches it.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "calls/chat/voice_progress.hpp"
#include "records/work/chat.hpp"
#include "voice/session/call_inputs.hpp"
#include "voice/direct/direct_call.hpp"
#include "voice/session/voice_session.hpp"

namespace ombrel::calls {

inline constexpr std::size_t kMaxHandoffsPerCall = voice::kMaxHandoffIdsPerCall;
inline constexpr std::chrono::seconds kSharedPhotoLife{600};
inline constexpr std::chrono::seconds kSharedLiveFrameLife{8};
inline constexpr std::string_view kTranscriptPersistenceFailed = "Voice transcript persistence failed";
inline constexpr std::string_view kRunSlotBusyText =
    "Your earlier request is still being wrapped up, so this one didn't start. Please ask again in a moment.";

// The worker of one call: items strictly in order until the queue is closed
// and drained, the call is found ended (the queue is then closed), or a
// transcript line cannot be stored (the call is then ended too).
boost::asio::awaitable<void> run_voice_handoff_queue(CallsRoom room, std::shared_ptr<voice::VoiceSession> session,
                                                     std::shared_ptr<voice::VoiceQueue> receiver);

// One spoken request, from its refusal check to its result. Reports only
// through the call's events; every lock and permit is released when the
// task is cancelled.
boost::asio::awaitable<void> execute_voice_handoff(CallsRoom room, std::string handoff_id, std::string text,
                                                   std::shared_ptr<voice::VoiceSession> session);

// The "[voice-handoff] reply" line and the "ack" event, timed on the room's
// clock.
boost::asio::awaitable<void> emit_handoff_ack(const CallsRoom& room, core::Clock::MonoTime started_at,
                                              voice::VoiceSession& session, std::string_view handoff_id,
                                              std::string_view kind);

// The request now holding the run slot, unfinished.
boost::asio::awaitable<void> record_recent_handoff(voice::VoiceSession& session, std::string text);

// Call under the frame lock. The photo is taken out of its slot (attached
// when at most ten minutes old); a live frame at most 8 s old is attached
// and kept, an older one cleared. Photo first.
std::vector<records::ChatImageAttachment> attach_shared_frames(voice::VoiceFrames& frames,
                                                               core::Clock::MonoTime now);

records::ChatImageAttachment shared_frame_attachment(const voice::StoredVoiceFrame& frame, bool is_photo);

}  // namespace ombrel::calls
