#include "records/chat.hpp"

#include "json/record.hpp"
#include "redaction/json_redaction.hpp"

// The field tables: only this file instantiates the codec for them.
template <>
struct ombrel::json::Record<ombrel::records::Session> {
  using T = ombrel::records::Session;
  static constexpr std::string_view name = "Session";
  // Every key after `archived` has a default, so an array of 7 to 23 values
  // reads.
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::name>("name"),
      field<&T::agent_id>("agent_id"),
      field<&T::created_at>("created_at"),
      field<&T::updated_at>("updated_at"),
      field<&T::message_count>("message_count"),
      field<&T::archived>("archived"),
      field<&T::tovrin_session_id>("tovrin_session_id").or_default(),
      field<&T::source>("source").omit_when_absent().or_default(),
      field<&T::profile>("profile").omit_when_absent().or_default(),
      field<&T::native_path>("native_path").omit_when_absent().or_default(),
      field<&T::automation>("automation").or_default(),
      field<&T::automation_origin>("automation_origin").or_default(),
      field<&T::mixed_automation>("mixed_automation").or_default(),
      field<&T::provider_override>("provider_override").omit_when_absent().or_default(),
      field<&T::model_override>("model_override").omit_when_absent().or_default(),
      field<&T::actual_model>("actual_model").omit_when_absent().or_default(),
      field<&T::effective_model>("effective_model").omit_when_absent().or_default(),
      field<&T::model_switched_at>("model_switched_at").omit_when_absent().or_default(),
      field<&T::pinned>("pinned").or_default(),
      field<&T::last_message_at>("last_message_at").omit_when_absent().or_default(),
      field<&T::last_message_role>("last_message_role").omit_when_absent().or_default(),
      field<&T::last_message_preview>("last_message_preview").omit_when_absent().or_default(),
      field<&T::context_summary>("context_summary").omit_when_absent().or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::Session);

template <>
struct ombrel::json::Record<ombrel::records::ToolCall> {
  using T = ombrel::records::ToolCall;
  static constexpr std::string_view name = "ToolCall";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::name>("name"),
      field<&T::arguments>("arguments"),
      field<&T::result>("result"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ToolCall);

template <>
struct ombrel::json::Record<ombrel::records::MessageExecutionEvent> {
  using T = ombrel::records::MessageExecutionEvent;
  static constexpr std::string_view name = "MessageExecutionEvent";
  static constexpr FieldInfo fields[] = {
      field<&T::schema_version>("schema_version"),
      field<&T::event_id>("event_id"),
      field<&T::run_id>("run_id").omit_when_absent(),
      field<&T::type>("type"),
      field<&T::created_at>("created_at"),
      field<&T::payload>("payload"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::MessageExecutionEvent);

template <>
struct ombrel::json::Record<ombrel::records::ChatImageAttachment> {
  using T = ombrel::records::ChatImageAttachment;
  static constexpr std::string_view name = "ChatImageAttachment";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::filename>("filename"),
      field<&T::content_type>("content_type"),
      field<&T::data_url>("data_url").or_default(),
      field<&T::stored_path>("stored_path").omit_when_absent().or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::ChatImageAttachment);

template <>
struct ombrel::json::Record<ombrel::records::Message> {
  using T = ombrel::records::Message;
  static constexpr std::string_view name = "Message";
  static constexpr FieldInfo fields[] = {
      field<&T::id>("id"),
      field<&T::session_id>("session_id"),
      field<&T::role>("role"),
      field<&T::content>("content"),
      field<&T::provider>("provider").omit_when_absent().or_default(),
      field<&T::model>("model").omit_when_absent().or_default(),
      field<&T::created_at>("created_at"),
      field<&T::tool_calls>("tool_calls"),
      field<&T::execution_details>("execution_details").omit_when_absent().or_default(),
      field<&T::execution_events>("execution_events").omit_when_absent().or_default(),
      field<&T::attachments>("attachments").omit_when_absent().or_default(),
      field<&T::client_message_id>("client_message_id").omit_when_absent().or_default(),
      field<&T::reasoning>("reasoning").never_written().or_default(),
  };
};
static_assert(std::size(ombrel::json::Record<ombrel::records::Message>::fields) == ombrel::records::kMessageFieldCount);

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::Message);

template <>
struct ombrel::json::Record<ombrel::records::OpenBotChatPayload> {
  using T = ombrel::records::OpenBotChatPayload;
  static constexpr std::string_view name = "OpenBotChatPayload";
  static constexpr bool deny_unknown_fields = true;
  static constexpr FieldInfo fields[] = {
      field<&T::gateway_id>("gateway_id"),
      field<&T::profile_name>("profile_name"),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::records::OpenBotChatPayload);

namespace ombrel::records {

std::uint8_t match_chat_image_attachment_field(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"id", "filename", "content_type", "data_url", "stored_path"};
  for (std::uint8_t i = 0; i < std::size(kKeys); ++i) {
    if (key == kKeys[i]) return i;
  }
  return static_cast<std::uint8_t>(std::size(kKeys));
}

void drop_stored_paths(std::vector<ChatImageAttachment>& attachments) {
  for (ChatImageAttachment& a : attachments) a.stored_path.reset();
}

void drop_stored_paths(std::optional<std::vector<ChatImageAttachment>>& attachments) {
  if (attachments) drop_stored_paths(*attachments);
}

std::string message_json_or_empty(const Message& message) {
  try {
    return redaction::write_compact_json(redaction::sanitize_json_for_display(json::to_value(message)));
  } catch (const std::exception&) {
    // A value that cannot be built or written shows as an empty object
    // rather than breaking the stream.
    return "{}";
  }
}

}  // namespace ombrel::records
