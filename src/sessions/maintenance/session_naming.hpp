#pragma once

// Placeholder session names ("New chat", "Chat with …") and the cheap titles
// derived from a session's words that replace them.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/handle.hpp"

namespace ombrel::sessions {

// Trimmed, "New chat" in any ASCII case, or longer than 8 bytes and
// beginning "chat with" in any ASCII case.
bool is_placeholder_title(std::string_view name);

// The title an agent answered, cleaned: the first line that is not blank or
// console residue ("session_id:", "Session:", a U+254E box line), without a
// "Title:" label, quotes, emphasis or trailing punctuation, cut to 64
// characters; nothing when what is left is no usable title (under 4 or over
// 80 bytes, not 2 to 8 words, a placeholder, a preamble such as "Here is"
// or "Sure", or an echo of the prompt).
std::optional<std::string> clean_model_title(std::string_view answer);

// The prompt asking the session's agent for a title, over the first 1,600
// characters of the conversation's first message.
inline constexpr std::size_t kTitlePromptMessageChars = 1600;
std::string build_session_title_prompt(std::string_view first_message);

// Under the store's write lock (the caller saves): sets the session's name to
// the title derived from `text` while the name is a placeholder. Leaves
// updated_at alone.
bool apply_derived_title_if_placeholder(store::AppStore& store, std::string_view session_id, std::string_view text);

// For each placeholder-named session in table order: its id and the content
// of its first stored user message that makes a title.
std::vector<std::pair<std::string, std::string>> placeholder_title_candidates(const store::AppStore& store);

}  // namespace ombrel::sessions
