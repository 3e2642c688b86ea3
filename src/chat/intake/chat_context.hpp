#pragma once

// The prompt of a chat turn: the agent platform's own transcript of a native
// session may lack turns the chat holds, so each turn carries a compact copy
// of the chat's recent messages in front of the user's text.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/work/chat.hpp"

namespace ombrel::chat {

inline constexpr std::size_t kPromptMessageChars = 1200;
inline constexpr std::size_t kPromptTranscriptChars = 14000;
inline constexpr std::size_t kPromptTranscriptLines = 28;

// Inline image data replaced, lines trimmed with blank ones dropped, then cut
// to `limit` characters (at least 1) with "… [truncated]" appended.
std::string compact_prompt_text(std::string_view text, std::size_t limit);

// `history` is oldest first; only user and assistant messages are used. With
// nothing to add the prompt is `current_text` byte for byte.
std::string build_recovery_prompt(std::span<const records::Message> history, std::string_view current_text,
                                  const std::optional<std::string>& context_summary);

}  // namespace ombrel::chat
