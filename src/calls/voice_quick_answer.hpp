#pragma once

// The quick answer of a spoken request: before a hand-off becomes a chat
// run, the profile's quick worker may answer it at once. The answer is
// stored as an assistant message of the call's chat, shown in the call's
// transcript and handed back with an optional screen card and card
// reference. Every failure is simply no answer: the hand-off goes on.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "json/held_value.hpp"
#include "calls/calls_room.hpp"
#include "core/time/clock.hpp"
#include "records/work/chat.hpp"
#include "store/commit.hpp"
#include "voice/session/voice_session.hpp"
#include "voice/session/voice_work.hpp"

namespace ombrel::calls {

inline constexpr std::size_t kQuickSpeechBytes = 4000;
inline constexpr std::size_t kQuickHistoryMessages = 12;
inline constexpr std::size_t kQuickCardRefDigits = 64;
inline constexpr std::size_t kQuickTraceBytes = 300;
inline constexpr std::size_t kVoiceTranscriptBytes = 16000;
inline constexpr std::string_view kQuickAnswerDetails = "Quick voice answer";


struct QuickVoiceAnswer {
  // 1 to 4,000 bytes, redacted.
  std::string speech;
  // 0 to 64 hexadecimal digits.
  std::optional<std::string> card_ref;
  std::optional<ombrel::json::HeldValue> card;
};

// The worker's answer to `text` for the call's chat, stored and shown, or
// none. `handoff_message` is the user message the hand-off stored (its
// first attachment may carry an image; it is left out of the history).
boost::asio::awaitable<std::optional<QuickVoiceAnswer>> quick_voice_answer(
    const CallsRoom& room, std::string text, std::optional<records::Message> handoff_message,
    voice::VoiceSession& session);

// The request the worker gets for `text` (without "id"). Reads the chat's
// recent messages under the store's read lock and the call's location.
boost::asio::awaitable<nlohmann::json> quick_answer_request(const std::string& text,
                                                            const std::optional<records::Message>& handoff_message,
                                                            const std::optional<std::string>& image,
                                                            const voice::EffectiveVoiceWork& work,
                                                            voice::VoiceSession& session);

// The diagnostic line of one answer request (without the line feed). The
// reply's kind is written only when it is a plain word (a-z and "_", 1 to
// 32 characters), "invalid" otherwise; "unavailable" without a reply or a
// text kind.
std::string quick_answer_log_line(const std::optional<nlohmann::json>& reply, std::uint64_t elapsed_ms);

// A card reference as the worker may send one: at most 64 ASCII
// hexadecimal digits (empty included).
bool valid_card_ref(std::string_view ref);

}  // namespace ombrel::calls
