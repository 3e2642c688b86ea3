#include "records/runs.hpp"

#include "core/crypto.hpp"
#include "core/text.hpp"
#include "json/record.hpp"

// The field tables: only this file instantiates the codec for them.
template <>
struct ombrel::json::Record<ombrel::records::ChatRun> {
  using T = ombrel::records::ChatRun;
  static constexpr std::string_view name = "ChatRun";
  static constexpr FieldInfo fields[] = {
      field<&T::run_id>("run_id"),
      field<&T::ombrel_session_id>("ombrel_session_id"),
      field<&T::user_message_id>("user_message_id"),
      field<&T::agent_id>("agent_id"),
      field<&T::profile>("profile"),
      field<&T::quick_conversations>("quick_conversations").omit_when_absent().or_default(),
      field<&T::native_session_id_requested>("native_session_id_requested").omit_when_absent().or_default(),
      field<&T::native_session_id_actual>("native_session_id_actual").omit_when_absent().or_default(),
      field<&T::status>("status"),
      field<&T::phase>("phase"),
      field<&T::started_at>("started_at"),
      field<&T::updated_at>("updated_at"),
      field<&T::completed_at>("completed_at").omit_when_absent().or_default(),
      field<&T::exit_code>("exit_code").omit_when_absent().or_default(),
      field<&T::error_summary>("error_summary").omit_when_absent().or_default(),
      field<&T::final_message_id>("final_message_id").omit_when_absent().or_default(),
      field<&T::provider_recovery_attempts>("provider_recovery_attempts").or_default(),
      field<&T::provider_recovery_max_attempts>("provider_recovery_max_attempts").or_default(),
      field<&T::next_provider_recovery_at>("next_provider_recovery_at").omit_when_absent().or_default(),
      field<&T::provider_recovery_reason>("provider_recovery_reason").omit_when_absent().or_default(),
      field<&T::launch_attempted_at>("launch_attempted_at").omit_when_absent().or_default(),
      field<&T::launch_retry_attempts>("launch_retry_attempts").or_default(),
      field<&T::failure_category>("failure_category").omit_when_absent().or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ChatRun);

template <>
struct ombrel::json::Record<ombrel::records::ChatSteeringState> {
  using T = ombrel::records::ChatSteeringState;
  static constexpr std::string_view name = "ChatSteeringState";
  static constexpr FieldInfo fields[] = {
      field<&T::run_id>("run_id"),
      field<&T::consumed>("consumed").or_default(),
      field<&T::failed_run_id>("failed_run_id").omit_when_absent().or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ChatSteeringState);

template <>
struct ombrel::json::Record<ombrel::records::ChatRunEvent> {
  using T = ombrel::records::ChatRunEvent;
  static constexpr std::string_view name = "ChatRunEvent";
  static constexpr FieldInfo fields[] = {
      field<&T::event_id>("event_id"),
      field<&T::run_id>("run_id"),
      field<&T::type>("type"),
      field<&T::created_at>("created_at"),
      field<&T::payload>("payload"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ChatRunEvent);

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
