#pragma once

// The texts a voice call is built from and describes itself with: redacted
// clips, the binding and navigation objects, the recent conversation handed
// to voice prompts, and the provider instructions.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "records/work/chat.hpp"
#include "voice/session/voice_session.hpp"
#include "voice/voice_settings.hpp"

namespace ombrel::voice {

// The text redacted, then cut to at most `max_bytes` bytes without splitting
// a character (no mark added; the result may be empty).
std::string clip_redacted(std::string_view text, std::size_t max_bytes);

// {"agent_id", "agent_name", "mode", "name", "session_id"}, unredacted.
nlohmann::json voice_chat_binding_json(const VoiceChatBinding& binding);
// {"agent_id", "page", "session_id"}; the ids null when absent. The view's
// location is not part of it.
nlohmann::json voice_navigation_json(const AppView& view);

// The recent conversation for voice prompts: [{"role", "text"}], oldest
// first; user and assistant messages only, each redacted and clipped to
// 2,000 bytes (less when the 24,000-byte budget runs low), blank texts
// skipped, at most 79 rows counted from the newest; a non-blank summary
// (clipped to 4,000 bytes) comes first as an assistant row.
nlohmann::json build_voice_history_text(std::span<const records::Message> messages,
                                        std::optional<std::string_view> summary);

// An agent's name as a call speaks it: trimmed, first character upper-cased.
std::string voice_display_name(std::string_view name);

// The coordinator text for `agent_name`, with the scope's own sentence last.
std::string voice_coordinator_instructions(std::string_view agent_name, const VoiceScope& scope);

// The coordinator text rewritten for a direct call of `provider` (each piece
// replaced at its first occurrence only), with the hand-off paragraph added.
std::string voice_handoff_rules(std::string_view instructions, VoiceProvider provider);

// The delivery line appended to every call's instructions (leading space).
std::string voice_language_name(std::string_view language, std::string_view style, std::string_view pace);

// The part after the first ":", or the whole text when it holds none.
std::string text_after_first_colon(std::string_view text);

// The provider label used in instructions: "GPT-Live-1", "Grok Voice",
// "Gemini Live".
std::string_view voice_provider_label(VoiceProvider provider);

}  // namespace ombrel::voice
