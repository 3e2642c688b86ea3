#pragma once

// What a chat send carries besides its request: values that the voice
// subsystem sets for the one send it runs (the user message a voice hand-off
// has already stored, ...). They travel explicitly with the send, so
// concurrent sends never see each other's; outside a voice hand-off the
// context is empty. Also the text comparison the hand-off uses.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "chat/send/send_payload.hpp"
#include "core/time/clock.hpp"
#include "records/work/chat.hpp"
#include "records/work/runs.hpp"
#include "voice/session/live_calls.hpp"

namespace ombrel::store {
struct AppStore;
}

namespace ombrel::chat {

// How a voice request wants its run launched; the voice subsystem writes it
// and the launcher reads it, admission only hands it on.
struct VoiceLaunchSettings {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_level;
  std::optional<std::string> location_note;
  std::optional<bool> quick;
  friend bool operator==(const VoiceLaunchSettings&, const VoiceLaunchSettings&) = default;
};

// The live voice call a send was made from, with the chat it belongs to.
struct LiveVoiceContext {
  std::shared_ptr<voice::VoiceSession> call;
  std::string session_id;
  std::string agent_id;
};

struct SendContext {
  // The chat message a voice hand-off stored as the user's message before
  // it ran the send.
  std::optional<records::Message> voice_handoff_message;
  std::optional<VoiceLaunchSettings> voice_launch_settings;
  std::optional<LiveVoiceContext> live_voice;
};

// Run id to the voice launch settings of that run. Entries are dropped once
// older than six hours, at a later insertion.
class VoiceLaunchSettingsRegistry {
 public:
  static constexpr std::chrono::seconds kMaxAge{21599};

  void insert(const std::string& run_id, VoiceLaunchSettings settings, core::Clock::MonoTime now);
  std::optional<VoiceLaunchSettings> find(const std::string& run_id);
  std::size_t size();

 private:
  struct Entry {
    VoiceLaunchSettings settings;
    core::Clock::MonoTime inserted;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

// Whether a live call may still act for its chat: the live-voice gate.
using LiveVoiceGate = std::function<bool(const voice::VoiceSession&)>;

// The running service's gate: the call's live-voice state, now, and the
// feature switch as the voice calls hold it.
LiveVoiceGate live_voice_gate(bool live_voice_feature);

// Hands the send's voice context to the launcher under the new run's id: its
// launch settings, and the live call when it is open for this run's chat and
// agent (bindings of calls that ended or closed are dropped on the way).
// Without voice context it does nothing; it cannot fail. The running service
// passes its own registries, its clock's monotonic now and live_voice_gate().
void prepare_chat_launch(const records::ChatRun& run, const SendContext& context, VoiceLaunchSettingsRegistry& settings,
                         voice::VoiceCallRegistry& live_calls, core::Clock::MonoTime now, const LiveVoiceGate& gate);

// White space runs as single spaces, trailing ",", ".", "!" and "?" removed,
// full Unicode lower-casing.
std::string normalize_send_text(std::string_view text);

// The normalised texts are equal and the first is not empty.
bool same_normalized_text(std::string_view a, std::string_view b);

// The stored copy of the hand-off's user message when the request is the
// hand-off's own send (same session, same client id or none on both, same
// normalised text) and no chat run owns that message yet. Call under the
// store's read lock.
std::optional<records::Message> voice_handoff_user_message(const store::AppStore& store,
                                                           const SendMessagePayload& request,
                                                           const SendContext& context);

}  // namespace ombrel::chat
