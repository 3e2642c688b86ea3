#pragma once

// The entry checks of a chat send, shared by the streaming send, the plain
// send and steering: who sends, what a body the reader refused becomes, the
// attachment limits (checked on estimates, nothing is decoded), the agent
// id, and the send's phase trace on standard error.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "core/service_context.hpp"
#include "records/auth/auth_session.hpp"
#include "records/work/chat.hpp"
#include "runs/launch/request_actor.hpp"

namespace ombrel::chat {

inline constexpr std::size_t kMaxChatAttachments = 5;
inline constexpr std::uint64_t kMaxCombinedAttachmentBytes = 41'943'040;  // 40 MiB
inline constexpr std::uint64_t kChatRequestLimitMb = 60;
inline constexpr std::uint64_t kCombinedAttachmentLimitMb = 40;

// The identity a send is made under; the approvals of the run answer to it.
using runs::resolve_request_actor;

// What the body reader's one-line rejection becomes: 413 for a body over
// the route's limit, 400 with the description otherwise.
core::Error payload_rejection_error(std::string_view description);

// A message text holding U+0000 is refused, in the rejection form above:
// the agent's command line would end the text there, and every later turn
// repeating it would be cut short too. A text longer than redaction takes
// (1 MiB) is refused as a message too large (413).
std::optional<core::Error> check_message_text(std::string_view content);

// The decoded size a data URL stands for, from its length and padding.
std::uint64_t estimate_data_url_decoded_bytes(std::string_view data_url);
std::uint64_t estimate_attachment_decoded_bytes(std::span<const records::ChatImageAttachment> attachments);

// The count, then the combined estimated size. None when both pass.
std::optional<core::Error> check_send_attachments(
    const std::optional<std::vector<records::ChatImageAttachment>>& attachments);
// The same over attachments held elsewhere.
std::optional<core::Error> check_attachment_limits(std::span<const records::ChatImageAttachment> attachments);

// Every Markdown link or image target that is an image data URL replaced,
// brackets included, by "(attached image)"; the rest of the text unchanged.
std::string replace_inline_data_images(std::string_view text);

// Inline image data in a message text replaced by markers: Markdown targets,
// bare data URLs, then any line still holding one. Line ends become LF and
// the whole is trimmed.
std::string strip_inline_image_data(std::string_view text);

enum class SendPhase : std::uint8_t {
  request_received,
  ownership_resolved,
  user_persisted,
  sse_first_event,
  agent_started,
  first_progress,
  terminal,
};

std::string_view send_phase_name(SendPhase phase);

// One per send, shared by the send body and the run driver.
class SendPhaseTracker {
 public:
  SendPhaseTracker(std::string session_id, std::string client_message_id, const core::Clock& clock,
                   const core::DiagOutput& diag);

  const std::string& session_id() const { return session_id_; }
  const std::string& client_message_id() const { return client_message_id_; }

 private:
  friend void log_send_phase(const SendPhaseTracker& tracker, SendPhase phase, std::optional<std::string_view> run_id);
  struct Shared {
    core::Clock::MonoTime start;
    std::mutex mutex;
    core::Clock::MonoTime last;
    std::atomic<std::uint64_t> sequence{0};
  };
  std::string session_id_;
  std::string client_message_id_;
  const core::Clock* clock_;
  const core::DiagOutput* diag_;
  std::shared_ptr<Shared> shared_;
};

// Both ids redacted once, here.
SendPhaseTracker start_send_phase_tracker(std::string_view session_id,
                                          const std::optional<std::string>& client_message_id, const core::Clock& clock,
                                          const core::DiagOutput& diag);

// "[chat-send-phase] {...}" with the phase, its sequence number and the
// times since the send began and since the previous phase.
void log_send_phase(const SendPhaseTracker& tracker, SendPhase phase,
                    std::optional<std::string_view> run_id = std::nullopt);

}  // namespace ombrel::chat
