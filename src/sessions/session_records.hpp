#pragma once

// Rules for the service's session records and references shared by the
// session routes and the native-session code.

#include <string_view>

namespace ombrel::sessions {

inline constexpr std::string_view kInvalidAgentProfileIdMessage = "Invalid agent profile identifier";

// 1 to 64 characters, each an ASCII letter, digit, "_" or "-", not starting
// with "-". Agent ids become folder names, so nothing else passes.
bool is_valid_agent_profile_id(std::string_view id);

}  // namespace ombrel::sessions
