#pragma once

// Chat sessions and their messages (with tool calls, execution events and
// image attachments), as the store keeps them and the chat routes send them.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/time/time.hpp"
#include "json/codec.hpp"
#include "json/held_value.hpp"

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
  json::HeldValue arguments;  // null is a value here
  std::optional<std::string> result;
};

struct MessageExecutionEvent {
  std::uint16_t schema_version = 0;
  std::uint64_t event_id = 0;
  std::optional<std::string> run_id;
  std::string type;
  core::DateTime created_at;
  json::HeldValue payload;  // null is a value here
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

// One session's messages in order, shared between copies until one of them
// changes: copying a list copies a pointer, and the first change through a
// copy whose messages are shared gives it messages of its own. The store's
// copy for a save thus copies no message, and a later change to a session
// copies only that session's list. Reads and writes as a JSON array.
//
// Elements are read through the list; they are changed through edit() (or
// the vector-like changes below), which unshares first. Like a vector's, a
// change invalidates iterators and references taken before it, and a
// reference from edit() is good only until the list is next copied. A list
// is no safer to share between threads than a vector, but copies of it are
// independent: one may be read on a thread while another is changed.
//
// Messages that stay shared are written as JSON once: a compact writer
// takes the text kept with them (made by the first copy written while they
// were shared), so a save writes again only the lists changed since the
// last one.
class MessageList {
 public:
  using Items = std::vector<Message>;
  using value_type = Message;
  using size_type = Items::size_type;
  using difference_type = Items::difference_type;
  using reference = const Message&;
  using const_reference = const Message&;
  using iterator = Items::const_iterator;
  using const_iterator = Items::const_iterator;
  using const_reverse_iterator = Items::const_reverse_iterator;

  MessageList() = default;
  MessageList(Items items);
  MessageList(std::initializer_list<Message> items) : MessageList(Items(items)) {}
  MessageList(const MessageList& other) noexcept : block_(other.block_) { retain(); }
  MessageList(MessageList&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  MessageList& operator=(const MessageList& other) noexcept;
  MessageList& operator=(MessageList&& other) noexcept;
  ~MessageList() { release(); }

  // Whether another copy holds the same messages now.
  bool shares_with(const MessageList& other) const { return block_ != nullptr && block_ == other.block_; }

  // Reading.
  const Items& items() const { return block_ != nullptr ? block_->items : empty_items(); }
  operator const Items&() const { return items(); }
  const_iterator begin() const { return items().begin(); }
  const_iterator end() const { return items().end(); }
  const_iterator cbegin() const { return items().begin(); }
  const_iterator cend() const { return items().end(); }
  const_reverse_iterator rbegin() const { return items().rbegin(); }
  const_reverse_iterator rend() const { return items().rend(); }
  size_type size() const { return items().size(); }
  bool empty() const { return items().empty(); }
  const Message& operator[](size_type i) const { return items()[i]; }
  const Message& at(size_type i) const { return items().at(i); }
  const Message& front() const { return items().front(); }
  const Message& back() const { return items().back(); }

  // Changing: the list's own messages, unshared first.
  Items& edit();
  void push_back(const Message& m) { edit().push_back(m); }
  void push_back(Message&& m) { edit().push_back(std::move(m)); }
  template <class... Args>
  Message& emplace_back(Args&&... args) {
    return edit().emplace_back(std::forward<Args>(args)...);
  }
  void pop_back() { edit().pop_back(); }
  // Positions may come from before the list was unshared: they count as
  // offsets.
  Items::iterator erase(const_iterator at);
  Items::iterator erase(const_iterator first, const_iterator last);
  Items::iterator insert(const_iterator at, const Message& m);
  Items::iterator insert(const_iterator at, Message&& m);
  void clear();
  void reserve(size_type n) { edit().reserve(n); }
  void resize(size_type n) { edit().resize(n); }

 private:
  struct Block {
    explicit Block(Items i) : items(std::move(i)) {}
    ~Block() { delete text.load(std::memory_order_relaxed); }
    std::atomic<std::size_t> owners{1};
    Items items;
    // shared_text(), once made; dropped by the first change in place.
    mutable std::atomic<const std::string*> text{nullptr};
  };
  friend struct json::Codec<MessageList>;
  static const Items& empty_items();
  // Whether another copy holds the same messages now: none of them changes
  // them until it is alone again.
  bool shared() const { return block_ != nullptr && block_->owners.load(std::memory_order_acquire) > 1; }
  // The messages as compact JSON, made once. Only while shared().
  const std::string& shared_text() const;
  void retain() {
    if (block_ != nullptr) block_->owners.fetch_add(1, std::memory_order_relaxed);
  }
  void release();

  Block* block_ = nullptr;
};

// Store collections: sessions by id, and each session's messages in order
// under the session id.
using SessionMap = std::unordered_map<std::string, Session>;
using MessageMap = std::unordered_map<std::string, MessageList>;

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
OMBREL_JSON_DECLARE_CODEC(ombrel::records::MessageList);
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
