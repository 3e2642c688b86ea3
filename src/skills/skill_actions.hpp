#pragma once

// What the Skills page does to one installed skill besides its files: the
// platform's own check and update (its `tovrin skills` command), and the
// uninstall the service does itself. Also the refusal every value bound for
// a `tovrin skills` argument passes first.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ombrel::core {
class FileSystem;
}

namespace ombrel::skills {

inline constexpr std::string_view kBundledSkillRefused = "Cannot uninstall bundled skills. Use hide instead.";
inline constexpr std::string_view kInvalidSkillName = "Invalid skill name";
inline constexpr std::string_view kInvalidHubQuery = "Invalid hub query";
inline constexpr std::string_view kInvalidHubIdentifier = "Invalid hub identifier";
inline constexpr std::string_view kInvalidHubSource = "Invalid hub source";

// 400 `message` when `value` begins with "-": the platform's command line
// (and the interpreter before a script) would read it as an option. The
// value is passed on unchanged otherwise, without a "--" before it.
std::optional<core::Error> refuse_option_like(std::string_view value, std::string_view message);

// Removes the skill `skill_name` of the home skills folder `skills_dir`
// with everything below it, links removed as links (never followed), and
// answers what was removed, invalid UTF-8 as U+FFFD. When the name itself
// is a link (to a skill folder elsewhere in the skills folder), only the
// link goes and it is what is answered. Every folder on the way is opened
// from the skills folder without following a link, through `files`.
// Blocking file work.
//   resolve_skill_dir's 500, 404 and 403
//   403 kBundledSkillRefused                 the folder's name is in the platform's manifest
//   403 "Access denied"                      not below the skills folder as it resolves now, a
//                                            link on the way, or the named link lies outside it
//   500 "Failed to uninstall skill: {e}"     the removal failed part way (what it reached is gone)
core::Result<std::string> uninstall_skill(std::string_view skills_dir, std::string_view skill_name,
                                                           core::FileSystem& files);

}  // namespace ombrel::skills
