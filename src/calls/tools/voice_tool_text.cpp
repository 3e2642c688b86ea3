#include "calls/tools/voice_tool_text.hpp"

#include <fmt/format.h>

#include "chat/send/send.hpp"

namespace ombrel::calls {

bool is_steering_message(const records::Message& message) {
  return message.role == records::MessageRole::user && message.client_message_id &&
         message.client_message_id->starts_with("steer-");
}

std::optional<core::Error> chat_attachments_too_large_error(std::span<const records::ChatImageAttachment> attachments) {
  // The send path's own limits and texts, so both refuse alike.
  return chat::check_attachment_limits(attachments);
}

std::string attachment_text_or_copy(std::string_view text, const std::optional<std::string>& other) {
  if (other && !other->empty()) return chat::replace_inline_data_images(text);
  return std::string(text);
}

std::string voice_location_note(const std::optional<std::string>& place_name, double lat, double lon) {
  return fmt::format(
      "The person is near {}(latitude {:.2f}, longitude {:.2f}); use that for weather, \"near me\" and other local "
      "questions unless they name another place.",
      place_name ? *place_name + " " : std::string(), lat, lon);
}

}  // namespace ombrel::calls
