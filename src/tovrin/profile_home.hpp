#pragma once

// The one way a profile or agent name becomes a folder of the agent
// platform. Stored agent ids come from the platform unchanged, so a name is
// joined only when it passes the agent identifier rule; anything else ("../x",
// an empty name) names no folder at all and reads as nothing found.

#include <optional>
#include <string>
#include <string_view>

namespace ombrel::tovrin {

// The refusal of a name that is no agent identifier.
inline constexpr std::string_view kInvalidAgentProfileIdMessage = "Invalid agent profile identifier";

// "kivo" gives the agent root itself; a valid identifier gives
// <root>/profiles/<name>; any other name gives none.
std::optional<std::string> checked_profile_home(std::string_view name);

}  // namespace ombrel::tovrin
