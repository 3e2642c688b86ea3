#pragma once

// References to the agent platform's native sessions: which ones a chat may
// resume, and where their transcripts would be. Pure; no file access.

#include <array>
#include <filesystem>
#include <string_view>

namespace ombrel::tovrin {

// The trimmed reference without its leading "session_" prefixes is not empty
// and does not begin with "cron_" in any letter case: scheduled-job sessions
// are never resumed.
bool is_chat_session_id(std::string_view text);

// Without its leading "session_" prefixes the reference is a plain file
// name stem: ASCII letters, digits, "-" and "_", not empty, not starting
// with "." (so it cannot name another folder or a hidden file).
bool has_session_file_name_form(std::string_view reference);

// The two transcript files that may hold a session in `directory`:
// "<id>.json", then the name with its first "session_" taken off or added.
std::array<std::filesystem::path, 2> list_profile_session_files(const std::filesystem::path& directory,
                                                                std::string_view session_id);

}  // namespace ombrel::tovrin
