#include "records/chat.hpp"

#include "redaction/json_redaction.hpp"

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
