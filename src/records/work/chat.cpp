#include "records/work/chat.hpp"

#include <memory>

#include <nlohmann/json.hpp>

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

void ombrel::json::Codec<ombrel::records::MessageList>::read(Reader& r, records::MessageList& out) {
  records::MessageList::Items items;
  Codec<records::MessageList::Items>::read(r, items);
  out = std::move(items);
}
void ombrel::json::Codec<ombrel::records::MessageList>::from_value(const Value& v, records::MessageList& out) {
  records::MessageList::Items items;
  Codec<records::MessageList::Items>::from_value(v, items);
  out = std::move(items);
}
void ombrel::json::Codec<ombrel::records::MessageList>::write(Writer& w, const records::MessageList& v) {
  if (w.compact() && v.shared()) {
    w.compact_value(v.shared_text());
    return;
  }
  Codec<records::MessageList::Items>::write(w, v.items());
}
void ombrel::json::Codec<ombrel::records::MessageList>::to_value(const records::MessageList& v, Value& out) {
  Codec<records::MessageList::Items>::to_value(v.items(), out);
}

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

MessageList::MessageList(Items items) {
  if (!items.empty() || items.capacity() > 0) block_ = new Block(std::move(items));
}

MessageList& MessageList::operator=(const MessageList& other) noexcept {
  if (block_ != other.block_) {
    MessageList copy(other);
    std::swap(block_, copy.block_);
  }
  return *this;
}

MessageList& MessageList::operator=(MessageList&& other) noexcept {
  if (this != &other) {
    release();
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

void MessageList::release() {
  Block* block = std::exchange(block_, nullptr);
  // The last owner deletes: the release orders every earlier owner's reads
  // before it.
  if (block != nullptr && block->owners.fetch_sub(1, std::memory_order_acq_rel) == 1) delete block;
}

const MessageList::Items& MessageList::empty_items() {
  static const Items kEmpty;
  return kEmpty;
}

const std::string& MessageList::shared_text() const {
  if (const std::string* made = block_->text.load(std::memory_order_acquire)) return *made;
  auto text = std::make_unique<const std::string>(json::to_text(block_->items));
  // Two copies may be written at once: the first text stays.
  const std::string* expected = nullptr;
  if (block_->text.compare_exchange_strong(expected, text.get(), std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
    return *text.release();
  }
  return *expected;
}

MessageList::Items& MessageList::edit() {
  if (block_ == nullptr) {
    block_ = new Block(Items{});
  } else if (block_->owners.load(std::memory_order_acquire) != 1) {
    // Shared: the other owners only read it, so copying races with nothing.
    // Seen alone (the acquire orders the last other owner's reads before
    // this), it stays alone: only this list could be copied again, and not
    // while it is being changed.
    auto* own = new Block(block_->items);
    release();
    block_ = own;
  } else {
    // Alone: nobody else reads the text either.
    delete block_->text.exchange(nullptr, std::memory_order_relaxed);
  }
  return block_->items;
}

MessageList::Items::iterator MessageList::erase(const_iterator at) {
  const auto offset = at - cbegin();
  Items& items = edit();
  return items.erase(items.cbegin() + offset);
}

MessageList::Items::iterator MessageList::erase(const_iterator first, const_iterator last) {
  const auto from = first - cbegin();
  const auto to = last - cbegin();
  Items& items = edit();
  return items.erase(items.cbegin() + from, items.cbegin() + to);
}

MessageList::Items::iterator MessageList::insert(const_iterator at, const Message& m) {
  const auto offset = at - cbegin();
  Items& items = edit();
  return items.insert(items.cbegin() + offset, m);
}

MessageList::Items::iterator MessageList::insert(const_iterator at, Message&& m) {
  const auto offset = at - cbegin();
  Items& items = edit();
  return items.insert(items.cbegin() + offset, std::move(m));
}

void MessageList::clear() {
  // Dropping shared messages copies nothing.
  if (block_ != nullptr && block_->owners.load(std::memory_order_acquire) != 1) {
    release();
    return;
  }
  if (block_ != nullptr) edit().clear();
}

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
