// The bodies of the chat send, steer and session routes (first line: the
// Content-Type header, the rest: the body), their attachments and data
// URLs, and the slash commands of a message text. Beyond "no crash" it
// checks that
// - a body is read or refused with 400/415/422, never with a client-chosen
//   stored_path kept on an attachment;
// - the size estimate that gates attachments never counts fewer bytes than
//   the data URL decodes to, and an attachment that decodes stays within its
//   limit with a plain file extension;
// - a message text with inline images keeps none of their data;
// - a slash command is read the same by the native commands and the agent
//   service: a lower-case name without "/" or white space, trimmed arguments.

#include <string>

#include "chat/launch/launch_attachments.hpp"
#include "chat/intake/send_checks.hpp"
#include "chat/send/send_payload.hpp"
#include "chat/agent_service/service_turn.hpp"
#include "chat/send/slash_commands.hpp"
#include "chat/routes/steer_route.hpp"
#include "core/text/text.hpp"
#include "fuzz_check.hpp"
#include "json/body.hpp"
#include "sessions/listing/session_payloads.hpp"

namespace {

using namespace ombrel;

template <class T>
std::optional<T> read_as(std::string_view content_type, std::string_view body) {
  auto read = json::read_json_body<T>(content_type, body);
  if (!read) {
    const unsigned status = read.error().status;
    FUZZ_CHECK(status == 400 || status == 415 || status == 422);
    return std::nullopt;
  }
  return std::move(*read);
}

void check_attachments(const std::optional<std::vector<records::ChatImageAttachment>>& attachments) {
  if (!attachments) return;
  const bool admitted = !chat::check_send_attachments(attachments);
  FUZZ_CHECK(admitted == (attachments->size() <= chat::kMaxChatAttachments &&
                          chat::estimate_attachment_decoded_bytes(*attachments) <= chat::kMaxCombinedAttachmentBytes));
  for (const records::ChatImageAttachment& attachment : *attachments) {
    FUZZ_CHECK(!attachment.stored_path);
    auto decoded = chat::decode_launch_attachment(attachment);
    if (!decoded) {
      FUZZ_CHECK(decoded.error().code == core::ErrorCode::invalid_input ||
                 decoded.error().code == core::ErrorCode::too_large);
      continue;
    }
    FUZZ_CHECK(decoded->bytes.size() <= chat::estimate_data_url_decoded_bytes(attachment.data_url));
    FUZZ_CHECK(decoded->bytes.size() <= chat::kMaxLaunchAttachmentBytes);
    FUZZ_CHECK(!decoded->extension.empty() && decoded->extension.size() <= 12);
    for (char c : decoded->extension) {
      FUZZ_CHECK((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'));
    }
  }
}

void check_text(std::string_view content) {
  const std::string stripped = chat::strip_inline_image_data(content);
  FUZZ_CHECK(stripped.find("data:image/") == std::string::npos);
  if (content.find('\0') != std::string_view::npos) FUZZ_CHECK(chat::check_message_text(content).has_value());

  // The native commands and the agent service read a slash command from the
  // same text: both see one, or neither, with the same name and arguments.
  const auto parsed = chat::parse_slash_command(content);
  const auto service = chat::parse_service_slash_command(content);
  FUZZ_CHECK(parsed.has_value() == service.has_value());
  if (parsed) {
    FUZZ_CHECK(!parsed->name.empty());
    FUZZ_CHECK(parsed->name.find('/') == std::string::npos);
    FUZZ_CHECK(core::ascii_lower(parsed->name) == parsed->name);
    FUZZ_CHECK(core::find_white_space(parsed->name, 0) == parsed->name.size());
    FUZZ_CHECK(core::trim(parsed->args) == parsed->args);
    FUZZ_CHECK(core::ascii_lower(service->name) == parsed->name);
    FUZZ_CHECK(service->arg == parsed->args);
    (void)chat::classify_slash_command(*parsed, {});
  }
}

}  // namespace

OMBREL_FUZZ_TARGET {
  auto [content_type, body] = fuzz::split_first_line(fuzz::as_text(data, size));

  if (auto send = read_as<chat::SendMessagePayload>(content_type, body)) {
    check_attachments(send->attachments);
    check_text(send->content);
  }
  if (auto steer = read_as<chat::SteerMessagePayload>(content_type, body)) {
    check_attachments(steer->attachments);
    check_text(steer->content);
  }
  (void)read_as<sessions::CreateSessionPayload>(content_type, body);
  (void)read_as<sessions::UpdateSessionPayload>(content_type, body);
  if (auto name = read_as<sessions::GenerateSessionNamePayload>(content_type, body)) check_text(name->first_message);
  (void)read_as<records::OpenBotChatPayload>(content_type, body);
  // The body as a message text of its own, for texts no JSON reader yields.
  check_text(body);
  return 0;
}
