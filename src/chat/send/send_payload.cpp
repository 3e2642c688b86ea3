#include "chat/send/send_payload.hpp"

#include "json/record.hpp"

template <>
struct ombrel::json::Record<ombrel::chat::SendMessagePayload> {
  using T = ombrel::chat::SendMessagePayload;
  static constexpr std::string_view name = "SendMessagePayload";
  static constexpr FieldInfo fields[] = {
      field<&T::session_id>("session_id"),
      field<&T::content>("content"),
      field<&T::agent_id>("agent_id"),
      field<&T::attachments>("attachments").with<ombrel::records::RequestAttachmentsCodec>().or_default(),
      field<&T::client_message_id>("client_message_id").or_default(),
      field<&T::quick_conversations>("quick_conversations").or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::chat::SendMessagePayload);

template <>
struct ombrel::json::Record<ombrel::chat::SendMessageReply> {
  using T = ombrel::chat::SendMessageReply;
  static constexpr std::string_view name = "SendMessageReply";
  static constexpr FieldInfo fields[] = {
      field<&T::user_message>("user_message"),
      field<&T::agent_message>("agent_message"),
      field<&T::slash_command>("slash_command").omit_when_absent().or_default(),
  };
};

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::chat::SendMessageReply);
