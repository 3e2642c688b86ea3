#pragma once

// Chat sessions and their messages (with tool calls, execution events and
// image attachments), as the store keeps them and the chat routes send them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Holds free-form values by value: the full type, not its declaration.
#include <nlohmann/json.hpp>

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

// How many keys a Message has, for code that copies one member by member.
inline constexpr std::size_t kMessageFieldCount = 13;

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

OMBREL_JSON_DECLARE_CODEC(ombrel::records::Session);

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

OMBREL_JSON_DECLARE_CODEC(ombrel::records::ToolCall);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::MessageExecutionEvent);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::ChatImageAttachment);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::Message);
OMBREL_JSON_DECLARE_CODEC(ombrel::records::OpenBotChatPayload);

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
