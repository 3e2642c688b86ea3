#include "records/work/runs.hpp"

#include <nlohmann/json.hpp>

#include "core/crypto/crypto.hpp"
#include "core/text/text.hpp"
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

// A list of events reads as a plain list and then takes its events one by
// one, so its marks are counted as they join.
namespace ombrel::json {

using records::ChatRunEvent;
using records::ChatRunEventList;

void Codec<ChatRunEventList>::read(Reader& r, ChatRunEventList& out) {
  std::deque<ChatRunEvent> events;
  Codec<std::deque<ChatRunEvent>>::read(r, events);
  out.assign(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
}

void Codec<ChatRunEventList>::from_value(const Value& v, ChatRunEventList& out) {
  std::deque<ChatRunEvent> events;
  Codec<std::deque<ChatRunEvent>>::from_value(v, events);
  out.assign(std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
}

void Codec<ChatRunEventList>::write(Writer& w, const ChatRunEventList& v) {
  detail::SequenceCodec<ChatRunEvent, ChatRunEventList>::write(w, v);
}

void Codec<ChatRunEventList>::to_value(const ChatRunEventList& v, Value& out) {
  detail::SequenceCodec<ChatRunEvent, ChatRunEventList>::to_value(v, out);
}

}  // namespace ombrel::json

namespace ombrel::records {

namespace {

const std::string* payload_text(const json::Value& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  const auto found = payload.find(key);
  if (found == payload.end() || !found->is_string()) return nullptr;
  return found->get_ptr<const std::string*>();
}

const std::string* detail_kind(const ChatRunEvent& event) {
  return event.type == "detail" ? payload_text(event.payload, "kind") : nullptr;
}

const std::string* tool_named_by(const ChatRunEvent& event) {
  if (event.type == "tool_call") return payload_text(event.payload, "name");
  const auto* kind = detail_kind(event);
  if (kind == nullptr || (*kind != "tool_error" && *kind != "tool_complete")) return nullptr;
  return payload_text(event.payload, "tool_name");
}

}  // namespace

ChatRunEventList::ChatRunEventList(ChatRunEventList&& other)
    : events_(std::move(other.events_)),
      tool_calls_before_(std::move(other.tool_calls_before_)),
      tool_calls_(other.tool_calls_),
      front_number_(other.front_number_),
      newest_tool_at_(other.newest_tool_at_),
      newest_model_request_at_(other.newest_model_request_at_) {
  other.clear();
}

ChatRunEventList& ChatRunEventList::operator=(ChatRunEventList&& other) {
  if (this == &other) return *this;
  events_ = std::move(other.events_);
  tool_calls_before_ = std::move(other.tool_calls_before_);
  tool_calls_ = other.tool_calls_;
  front_number_ = other.front_number_;
  newest_tool_at_ = other.newest_tool_at_;
  newest_model_request_at_ = other.newest_model_request_at_;
  other.clear();
  return *this;
}

void ChatRunEventList::push_back(ChatRunEvent event) {
  const std::uint64_t number = front_number_ + events_.size();
  tool_calls_before_.push_back(tool_calls_);
  if (event.type == "tool_call") ++tool_calls_;
  if (tool_named_by(event) != nullptr) {
    newest_tool_at_ = number;
  } else if (const auto* kind = detail_kind(event); kind != nullptr && *kind == "model_request_start") {
    newest_model_request_at_ = number;
  }
  events_.push_back(std::move(event));
}

void ChatRunEventList::pop_front() {
  events_.pop_front();
  tool_calls_before_.pop_front();
  ++front_number_;
}

void ChatRunEventList::clear() {
  events_.clear();
  tool_calls_before_.clear();
  tool_calls_ = 0;
  front_number_ = 1;
  newest_tool_at_ = 0;
  newest_model_request_at_ = 0;
}

ChatRunEventList::const_iterator ChatRunEventList::erase(const_iterator first, const_iterator last) {
  const auto offset = first - begin();
  const auto count = last - first;
  events_.erase(first, last);
  if (offset == 0) {
    // The oldest go: the marks of the rest still hold.
    tool_calls_before_.erase(tool_calls_before_.begin(), tool_calls_before_.begin() + count);
    front_number_ += static_cast<std::uint64_t>(count);
  } else if (count > 0) {
    recount();
  }
  return begin() + offset;
}

void ChatRunEventList::recount() {
  Events held = std::move(events_);
  clear();
  for (auto& event : held) push_back(std::move(event));
}

RunEventActivity ChatRunEventList::activity_from(size_type first) const {
  RunEventActivity activity;
  if (first >= events_.size()) return activity;
  activity.tool_calls = tool_calls_ - tool_calls_before_[first];
  const std::uint64_t from = front_number_ + first;
  if (newest_tool_at_ >= from) activity.newest_tool = tool_named_by(events_[newest_tool_at_ - front_number_]);
  activity.model_request_started = newest_model_request_at_ >= from;
  return activity;
}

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
