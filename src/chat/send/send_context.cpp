#include "chat/send/send_context.hpp"

#include <algorithm>

#include "core/text/text.hpp"
#include "core/text/unicode.hpp"
#include "store/app_store.hpp"

namespace ombrel::chat {

std::string normalize_send_text(std::string_view text) {
  std::string joined = core::collapse_white_space(text);
  while (!joined.empty()) {
    const char last = joined.back();
    if (last != ',' && last != '.' && last != '!' && last != '?') break;
    joined.pop_back();
  }
  return core::to_lower_full(joined);
}

bool same_normalized_text(std::string_view a, std::string_view b) {
  const std::string first = normalize_send_text(a);
  return !first.empty() && first == normalize_send_text(b);
}

std::optional<records::Message> voice_handoff_user_message(const store::AppStore& store,
                                                           const SendMessagePayload& request,
                                                           const SendContext& context) {
  if (!context.voice_handoff_message) return std::nullopt;
  const records::Message& handoff = *context.voice_handoff_message;
  if (handoff.session_id != request.session_id) return std::nullopt;
  if (handoff.client_message_id != request.client_message_id) return std::nullopt;
  if (!same_normalized_text(handoff.content, request.content)) return std::nullopt;
  const auto list = store.messages.find(request.session_id);
  if (list == store.messages.end()) return std::nullopt;
  for (const records::Message& m : list->second) {
    if (m.id != handoff.id || m.role != records::MessageRole::user) continue;
    const bool owned = std::any_of(store.chat_runs.begin(), store.chat_runs.end(),
                                   [&](const auto& entry) { return entry.second.user_message_id == m.id; });
    if (!owned) return m;
  }
  return std::nullopt;
}

void VoiceLaunchSettingsRegistry::insert(const std::string& run_id, VoiceLaunchSettings settings,
                                         core::Clock::MonoTime now) {
  std::lock_guard guard(mutex_);
  std::erase_if(entries_, [&](const auto& entry) {
    return std::chrono::floor<std::chrono::seconds>(now - entry.second.inserted) > kMaxAge;
  });
  entries_.insert_or_assign(run_id, Entry{std::move(settings), now});
}

std::optional<VoiceLaunchSettings> VoiceLaunchSettingsRegistry::find(const std::string& run_id) {
  std::lock_guard guard(mutex_);
  const auto found = entries_.find(run_id);
  if (found == entries_.end()) return std::nullopt;
  return found->second.settings;
}

std::size_t VoiceLaunchSettingsRegistry::size() {
  std::lock_guard guard(mutex_);
  return entries_.size();
}

LiveVoiceGate live_voice_gate(bool live_voice_feature) {
  return [live_voice_feature](const voice::VoiceSession& call) {
    return voice::live_voice_enabled(call, live_voice_feature);
  };
}

void prepare_chat_launch(const records::ChatRun& run, const SendContext& context, VoiceLaunchSettingsRegistry& settings,
                         voice::VoiceCallRegistry& live_calls, core::Clock::MonoTime now, const LiveVoiceGate& gate) {
  if (context.voice_launch_settings) settings.insert(run.run_id, *context.voice_launch_settings, now);
  if (!context.live_voice || !context.live_voice->call) return;
  const LiveVoiceContext& live = *context.live_voice;
  if (!gate(*live.call) || run.ombrel_session_id != live.session_id || run.agent_id != live.agent_id) return;
  std::lock_guard guard(live_calls.mutex);
  std::erase_if(live_calls.calls, [&](const auto& entry) {
    const auto call = entry.second.lock();
    return !call || !gate(*call);
  });
  live_calls.calls.insert_or_assign(run.run_id, std::weak_ptr<voice::VoiceSession>(live.call));
}

}  // namespace ombrel::chat
