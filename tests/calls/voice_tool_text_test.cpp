#include "calls/tools/voice_tool_text.hpp"

#include <gtest/gtest.h>

namespace ombrel::calls {
namespace {

records::Message tool_text_message(records::MessageRole role, std::optional<std::string> client_id) {
  records::Message m;
  m.role = role;
  m.client_message_id = std::move(client_id);
  return m;
}

TEST(VoiceToolText, SteeringMessages) {
  using records::MessageRole;
  EXPECT_TRUE(is_steering_message(tool_text_message(MessageRole::user, "steer-voice:abc")));
  EXPECT_TRUE(is_steering_message(tool_text_message(MessageRole::user, "steer-")));
  EXPECT_FALSE(is_steering_message(tool_text_message(MessageRole::assistant, "steer-voice:abc")));
  EXPECT_FALSE(is_steering_message(tool_text_message(MessageRole::user, "steer")));
  EXPECT_FALSE(is_steering_message(tool_text_message(MessageRole::user, std::nullopt)));
}

// An attachment whose data URL stands for `decoded` bytes.
records::ChatImageAttachment attachment_of(std::size_t decoded) {
  records::ChatImageAttachment a;
  a.data_url = "data:image/png;base64," + std::string(decoded / 3 * 4, 'A');
  return a;
}

TEST(VoiceToolText, AttachmentLimits) {
  EXPECT_FALSE(chat_attachments_too_large_error({}));
  std::vector<records::ChatImageAttachment> five(5, attachment_of(3));
  EXPECT_FALSE(chat_attachments_too_large_error(five));
  five.push_back(attachment_of(3));
  auto six = chat_attachments_too_large_error(five);
  ASSERT_TRUE(six);
  EXPECT_EQ(six->code, core::ErrorCode::too_large);
  EXPECT_EQ(six->message, "Ombrel supports up to 5 attachments per chat message; received 6.");

  std::vector<records::ChatImageAttachment> exact = {attachment_of(41'943'040 - 3), attachment_of(3)};
  EXPECT_FALSE(chat_attachments_too_large_error(exact)) << "exactly 40 MiB";
  exact.push_back(attachment_of(3));
  auto big = chat_attachments_too_large_error(exact);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->message,
            "Chat attachments are too large. Ombrel supports up to 5 attachments with a combined decoded size of 40 "
            "MB.");
}

TEST(VoiceToolText, InlineImagesAndLocationNotes) {
  const std::string text = "see ![shot](data:image/png;base64,AAAA) and [doc](https://x/y)";
  EXPECT_EQ(attachment_text_or_copy(text, std::string("other")), "see ![shot](attached image) and [doc](https://x/y)");
  EXPECT_EQ(attachment_text_or_copy(text, std::string()), text);
  EXPECT_EQ(attachment_text_or_copy(text, std::nullopt), text);

  const std::string tail = "; use that for weather, \"near me\" and other local questions unless they name another place.";
  EXPECT_EQ(voice_location_note("Ely, England", 52.4, 0.26),
            "The person is near Ely, England (latitude 52.40, longitude 0.26)" + tail);
  EXPECT_EQ(voice_location_note(std::nullopt, 52.4, 0.26), "The person is near (latitude 52.40, longitude 0.26)" + tail);
  // A position just south of the equator keeps its sign when shown.
  EXPECT_EQ(voice_location_note(std::nullopt, -0.0, -0.001),
            "The person is near (latitude -0.00, longitude -0.00)" + tail);
}

}  // namespace
}  // namespace ombrel::calls
