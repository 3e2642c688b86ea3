#include "chat/intake/send_checks.hpp"

#include <fmt/format.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "core/diag.hpp"
#include "core/text/text.hpp"
#include "json/codec.hpp"
#include "records/work/runs.hpp"
#include "redaction/json_redaction.hpp"
#include "redaction/registry.hpp"
#include "store/paths.hpp"
#include "tovrin/discovery.hpp"

namespace ombrel::chat {

namespace {

constexpr std::string_view kImageDataPrefix = "data:image/";
constexpr std::string_view kAttachedImageLink = "(attached image)";
constexpr std::string_view kAttachedImage = "[attached image]";

std::string redacted(std::string_view text) {
  return redaction::redact_text(text, redaction::PathPolicy::None, true).text;
}

// Markdown images and links whose target is an image data URL.
std::string strip_markdown_targets(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t open = text.find("](", pos);
    if (open == std::string_view::npos) {
      out += text.substr(pos);
      break;
    }
    const std::size_t target = open + 2;
    if (!text.substr(target).starts_with(kImageDataPrefix)) {
      out += text.substr(pos, target - pos);
      pos = target;
      continue;
    }
    out += text.substr(pos, open + 1 - pos);
    out += kAttachedImageLink;
    const std::size_t close = text.find(')', target + kImageDataPrefix.size());
    if (close == std::string_view::npos) return out;
    pos = close + 1;
  }
  return out;
}

bool ends_bare_url(char32_t c) {
  return core::is_white_space(c) || c == '"' || c == ')' || c == '>' || c == ']' || c == '\'';
}

std::string strip_bare_urls(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (true) {
    const std::size_t found = text.find(kImageDataPrefix, pos);
    if (found == std::string_view::npos) {
      out += text.substr(pos);
      return out;
    }
    out += text.substr(pos, found - pos);
    out += kAttachedImage;
    std::size_t i = found + kImageDataPrefix.size();
    while (i < text.size()) {
      const auto step = core::utf8_decode_at(text, i);
      if (ends_bare_url(step.scalar)) break;
      i += step.length;
    }
    if (i >= text.size()) return out;
    pos = i;
  }
}

std::string replace_image_lines(std::string_view text) {
  std::string out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t lf = text.find('\n', pos);
    const bool last = lf == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : lf - pos);
    if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find(kImageDataPrefix) != std::string_view::npos) {
      out += kAttachedImage;
    } else {
      out += line;
    }
    out.push_back('\n');
    if (last) break;
    pos = lf + 1;
  }
  return std::string(core::trim(out));
}

core::Error chat_message_too_large() {
  return {fmt::format("Chat message is too large. Ombrel supports up to {} attachments, each up to 8 MB, with a "
                      "total request limit of {} MB.",
                      kMaxChatAttachments, kChatRequestLimitMb),
          core::ErrorCode::too_large};
}

}  // namespace

core::Error payload_rejection_error(std::string_view description) {
  if (description.find("length limit") != std::string_view::npos ||
      description.find("Failed to buffer") != std::string_view::npos) {
    return chat_message_too_large();
  }
  return {fmt::format("Invalid chat message payload: {}", description), core::ErrorCode::invalid_input};
}

std::optional<core::Error> check_message_text(std::string_view content) {
  if (content.find('\0') != std::string_view::npos) {
    return payload_rejection_error("message text holds a NUL character (U+0000)");
  }
  // Every text the service shows back goes through redaction, which gives up
  // on longer texts: such a message could be stored but never read.
  if (content.size() > redaction::kMaxRedactionBytes) return chat_message_too_large();
  return std::nullopt;
}

std::uint64_t estimate_data_url_decoded_bytes(std::string_view data_url) {
  const std::size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return data_url.size();
  const std::string header = core::ascii_lower(data_url.substr(0, comma));
  const std::string_view payload = data_url.substr(comma + 1);
  const std::uint64_t p = payload.size();
  if (header.find(";base64") == std::string::npos) return p;
  std::uint64_t q = 0;
  for (auto it = payload.rbegin(); it != payload.rend() && *it == '=' && q < 2; ++it) ++q;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  if (p > kMax / 3) return kMax;
  const std::uint64_t whole = 3 * p / 4;
  return whole > q ? whole - q : 0;
}

std::uint64_t estimate_attachment_decoded_bytes(std::span<const records::ChatImageAttachment> attachments) {
  std::uint64_t total = 0;
  for (const auto& a : attachments) {
    const std::uint64_t one = estimate_data_url_decoded_bytes(a.data_url);
    total = one > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                    : total + one;
  }
  return total;
}

std::optional<core::Error> check_send_attachments(
    const std::optional<std::vector<records::ChatImageAttachment>>& attachments) {
  if (!attachments) return std::nullopt;
  return check_attachment_limits(*attachments);
}

std::optional<core::Error> check_attachment_limits(std::span<const records::ChatImageAttachment> attachments) {
  if (attachments.size() > kMaxChatAttachments) {
    return core::Error{fmt::format("Ombrel supports up to {} attachments per chat message; received {}.",
                                   kMaxChatAttachments, attachments.size()),
                       core::ErrorCode::too_large};
  }
  if (estimate_attachment_decoded_bytes(attachments) > kMaxCombinedAttachmentBytes) {
    return core::Error{fmt::format("Chat attachments are too large. Ombrel supports up to {} attachments with "
                                   "a combined decoded size of {} MB.",
                                   kMaxChatAttachments, kCombinedAttachmentLimitMb),
                       core::ErrorCode::too_large};
  }
  return std::nullopt;
}

std::string replace_inline_data_images(std::string_view text) { return strip_markdown_targets(text); }

std::string strip_inline_image_data(std::string_view text) {
  return replace_image_lines(strip_bare_urls(strip_markdown_targets(text)));
}

std::string_view send_phase_name(SendPhase phase) {
  switch (phase) {
    case SendPhase::request_received:
      return "request_received";
    case SendPhase::ownership_resolved:
      return "ownership_resolved";
    case SendPhase::user_persisted:
      return "user_persisted";
    case SendPhase::sse_first_event:
      return "sse_first_event";
    case SendPhase::agent_started:
      return "agent_started";
    case SendPhase::first_progress:
      return "first_progress";
    case SendPhase::terminal:
      return "terminal";
  }
  return "terminal";
}

SendPhaseTracker::SendPhaseTracker(std::string session_id, std::string client_message_id, const core::Clock& clock,
                                   const core::DiagOutput& diag)
    : session_id_(std::move(session_id)),
      client_message_id_(std::move(client_message_id)),
      clock_(&clock),
      diag_(&diag),
      shared_(std::make_shared<Shared>()) {
  shared_->start = clock.mono_now();
  shared_->last = shared_->start;
}

SendPhaseTracker start_send_phase_tracker(std::string_view session_id,
                                          const std::optional<std::string>& client_message_id, const core::Clock& clock,
                                          const core::DiagOutput& diag) {
  return SendPhaseTracker(redacted(session_id), client_message_id ? redacted(*client_message_id) : std::string(), clock,
                          diag);
}

void log_send_phase(const SendPhaseTracker& tracker, SendPhase phase, std::optional<std::string_view> run_id) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  auto& shared = *tracker.shared_;
  const auto now = tracker.clock_->mono_now();
  std::int64_t phase_ms = 0;
  {
    std::lock_guard lock(shared.mutex);
    if (now > shared.last) phase_ms = duration_cast<milliseconds>(now - shared.last).count();
    shared.last = now;
  }
  const std::uint64_t sequence = shared.sequence.fetch_add(1) + 1;
  const std::int64_t elapsed = now > shared.start ? duration_cast<milliseconds>(now - shared.start).count() : 0;
  json::Value line = {{"event", "chat_send_phase"},
                      {"phase", send_phase_name(phase)},
                      {"sequence", sequence},
                      {"run_id", run_id ? redacted(*run_id) : std::string()},
                      {"client_message_id", tracker.client_message_id()},
                      {"session_id", tracker.session_id()},
                      {"elapsed_ms", elapsed},
                      {"phase_elapsed_ms", phase_ms}};
  tracker.diag_->line("[chat-send-phase] " +
                      redaction::write_compact_json(redaction::sanitize_json_for_display(std::move(line))));
}

}  // namespace ombrel::chat
