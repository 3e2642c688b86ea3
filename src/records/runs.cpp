#include "records/runs.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"

namespace ombrel::records {

std::expected<ChatRunStatus, std::string> chat_run_status_from_text(std::string_view text) {
  const auto& spellings = json::Choice<ChatRunStatus>::spellings;
  std::vector<std::string_view> names;
  names.reserve(std::size(spellings));
  for (const auto& s : spellings) {
    if (s.text == text) return s.value;
    names.push_back(s.text);
  }
  return std::unexpected(json::msg::unknown_variant(text, names));
}

std::string normalize_profile_name(std::string_view agent_id) {
  if (agent_id == kDefaultAgentId) return "default";
  return std::string(agent_id);
}

ChatRun new_queued_chat_run(std::string session_id, std::string user_message_id, std::string agent_id,
                            std::optional<std::string_view> native_session_id, core::DateTime now) {
  ChatRun run;
  run.run_id = core::uuid_v4();
  run.ombrel_session_id = std::move(session_id);
  run.user_message_id = std::move(user_message_id);
  run.profile = normalize_profile_name(agent_id);
  run.agent_id = std::move(agent_id);
  if (native_session_id) {
    std::string_view trimmed = core::trim(*native_session_id);
    if (!trimmed.empty()) run.native_session_id_requested = std::string(trimmed);
  }
  run.status = ChatRunStatus::queued;
  run.phase = "queued";
  run.started_at = now;
  run.updated_at = now;
  run.provider_recovery_attempts = 0;
  run.provider_recovery_max_attempts = kDefaultProviderRecoveryMaxAttempts;
  run.launch_retry_attempts = 0;
  return run;
}

ChatSteeringState attached_steering(std::string run_id) {
  return ChatSteeringState{std::move(run_id), false, std::nullopt};
}

void mark_steering_consumed(ChatSteeringState& state) {
  state.consumed = true;
  state.failed_run_id.reset();
}

void release_steering(ChatSteeringState& state) {
  if (state.run_id.empty()) return;
  state.failed_run_id = std::move(state.run_id);
  state.run_id.clear();
  state.consumed = false;
}

bool reattach_steering(ChatSteeringState& state, std::string_view run_id) {
  if (!state.run_id.empty()) return false;
  state.run_id = std::string(run_id);
  state.failed_run_id.reset();
  return true;
}

bool steering_pending_for(const ChatSteeringState& state, std::string_view run_id) {
  if (state.consumed) return false;
  if (state.run_id == run_id) return true;
  return state.run_id.empty() && state.failed_run_id != run_id;
}

std::optional<std::string> next_pending_steering(std::span<const Message> messages, const ChatSteeringMap& steering,
                                                 std::string_view run_id) {
  for (const Message& m : messages) {
    if (m.role != MessageRole::user) continue;
    if (!m.client_message_id || !m.client_message_id->starts_with(kSteeringClientIdPrefix)) continue;
    auto it = steering.find(m.id);
    if (it != steering.end() && steering_pending_for(it->second, run_id)) return m.id;
  }
  return std::nullopt;
}

}  // namespace ombrel::records
