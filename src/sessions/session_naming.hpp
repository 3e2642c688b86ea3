#pragma once

// Placeholder session names ("New chat", "Chat with …") and the cheap titles
// derived from a session's words that replace them.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/app_store.hpp"

namespace ombrel::sessions {

// Trimmed, "New chat" in any ASCII case, or longer than 8 bytes and
// beginning "chat with" in any ASCII case.
bool is_placeholder_title(std::string_view name);

// Under the store's write lock (the caller saves): sets the session's name to
// the title derived from `text` while the name is a placeholder. Leaves
// updated_at alone.
bool apply_derived_title_if_placeholder(store::AppStore& store, std::string_view session_id, std::string_view text);

// For each placeholder-named session in table order: its id and the content
// of its first stored user message that makes a title.
std::vector<std::pair<std::string, std::string>> placeholder_title_candidates(const store::AppStore& store);

}  // namespace ombrel::sessions
