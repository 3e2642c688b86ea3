#pragma once

// References to the agent platform's native sessions: which ones a chat may
// resume, and where their transcripts would be. Pure; no file access.

#include <array>
#include <string>
#include <string_view>

namespace ombrel::chat {

// The trimmed reference without its leading "session_" prefixes is not empty
// and does not begin with "cron_" in any letter case: scheduled-job sessions
// are never resumed.
bool is_chat_session_id(std::string_view reference);

// The two transcript files that may hold a session in `dir`: "<id>.json",
// then the same name with the "session_" prefix taken off or put on.
std::array<std::string, 2> list_profile_session_files(std::string_view dir, std::string_view id);

}  // namespace ombrel::chat
