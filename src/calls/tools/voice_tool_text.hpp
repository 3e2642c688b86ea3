#pragma once

// Small text rules of the voice tools and of chat runs started by voice:
// steering messages, attachment limits, inline images, the location note.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "records/work/chat.hpp"

namespace ombrel::calls {

// A user message whose client message id starts with "steer-".
bool is_steering_message(const records::Message& message);

// 413 when there are more than 5 attachments, or their combined decoded
// size is over 40 MiB; nothing otherwise.
std::optional<core::Error> chat_attachments_too_large_error(std::span<const records::ChatImageAttachment> attachments);

// `text` with its inline image data links replaced by "(attached image)"
// when `other` is present and not empty; an unchanged copy otherwise.
std::string attachment_text_or_copy(std::string_view text, const std::optional<std::string>& other);

// "The person is near [place ](latitude 1.23, longitude 4.56); use that for
// weather, "near me" and other local questions unless they name another
// place."
std::string voice_location_note(const std::optional<std::string>& place_name, double lat, double lon);

}  // namespace ombrel::calls
