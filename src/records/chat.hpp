#pragma once

// Chat sessions and their messages (with tool calls, execution events and
// image attachments), as the store keeps them and the chat routes send them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/time.hpp"
#include "json/codec.hpp"

namespace ombrel::records {

struct Session {
  std::string id;
  std::string name;
  std::string agent_id;
  core::DateTime created_at;
  core::DateTime updated_at;
  std::uint32_t message_count = 0;
  bool archived = false;
  std::optional<std::string> tovrin_session_id;
  std::optional<std::string> source;
  std::optional<std::string> profile;
  std::optional<std::string> native_path;
  bool automation = false;
  bool automation_origin = false;
  bool mixed_automation = false;
  std::optional<std::string> provider_override;
  std::optional<std::string> model_override;
  std::optional<std::string> actual_model;
  std::optional<std::string> effective_model;
  std::optional<core::DateTime> model_switched_at;
  bool pinned = false;
  std::optional<core::DateTime> last_message_at;
  // Plain text: not held to the message role spellings.
  std::optional<std::string> last_message_role;
  std::optional<std::string> last_message_preview;
  std::optional<std::string> context_summary;
};

enum class MessageRole : std::uint8_t { user, assistant, system, tool };

struct ToolCall {
  std::string id;
  std::string name;
  json::Value arguments;  // null is a value here
  std::optional<std::string> result;
};

struct MessageExecutionEvent {
  std::uint16_t schema_version = 0;
  std::uint64_t event_id = 0;
  std::optional<std::string> run_id;
  std::string type;
  core::DateTime created_at;
  json::Value payload;  // null is a value here
};

struct ChatImageAttachment {
  std::string id;
  std::string filename;
  std::string content_type;
  // The content as a data URL, or empty once the store has moved it to a file.
  std::string data_url;
  // A file name inside the service's attachment folder. Only the store sets
  // it; request bodies are read with RequestAttachmentsCodec, which drops it.
  std::optional<std::string> stored_path;
};

struct Message {
  std::string id;
  std::string session_id;
  MessageRole role = MessageRole::user;
  std::string content;
  std::optional<std::string> provider;
  std::optional<std::string> model;
  core::DateTime created_at;
  std::optional<std::vector<ToolCall>> tool_calls;
  std::optional<std::string> execution_details;
  std::optional<std::vector<MessageExecutionEvent>> execution_events;
  std::optional<std::vector<ChatImageAttachment>> attachments;
  std::optional<std::string> client_message_id;
  // Kept in memory while the message lives but never written, so a save
  // drops it.
  std::optional<std::string> reasoning;
};

// Store collections: sessions by id, and each session's messages in order
// under the session id.
using SessionMap = std::unordered_map<std::string, Session>;
using MessageMap = std::unordered_map<std::string, std::vector<Message>>;

// Which attachment key a member name is: id 0, filename 1, content_type 2,
// data_url 3, stored_path 4; 5 for any other name (skipped with its value).
std::uint8_t match_chat_image_attachment_field(std::string_view key);

// A client must not choose where the service reads attachment content from,
// so readers of request bodies forget any `stored_path` given.
void drop_stored_paths(std::vector<ChatImageAttachment>& attachments);
void drop_stored_paths(std::optional<std::vector<ChatImageAttachment>>& attachments);

// The message as the chat stream shows it: its in-memory JSON value (keys in
// byte order) passed through the display sanitiser, written compact; "{}"
// when it cannot be written. Never fails.
std::string message_json_or_empty(const Message& message);

// Body of POST /api/bot-chat/open. Refuses keys of its own it does not know.
struct OpenBotChatPayload {
  std::string gateway_id;
  std::string profile_name;
};

}  // namespace ombrel::records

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

template <>
struct ombrel::json::Choice<ombrel::records::MessageRole> {
  using E = ombrel::records::MessageRole;
  static constexpr Spelling<E> spellings[] = {
      {E::user, "user"},
      {E::assistant, "assistant"},
      {E::system, "system"},
      {E::tool, "tool"},
  };
};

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

namespace ombrel::records {

// Codec for the `attachments` key of a request body
// (`.with<records::RequestAttachmentsCodec>()`): reads the list like the
// store does, then drops every `stored_path`.
struct RequestAttachmentsCodec {
  using List = std::optional<std::vector<ChatImageAttachment>>;
  using Base = json::Codec<List>;
  static void read(json::Reader& r, List& out) {
    Base::read(r, out);
    drop_stored_paths(out);
  }
  static void from_value(const json::Value& v, List& out) {
    Base::from_value(v, out);
    drop_stored_paths(out);
  }
  static void write(json::Writer& w, const List& v) { Base::write(w, v); }
  static void to_value(const List& v, json::Value& out) { Base::to_value(v, out); }
};

}  // namespace ombrel::records
