#pragma once

// The platform's own record of the skills it installed: ".bundled_manifest"
// in the home skills folder, one "name: anything" line per skill. Blocking
// file work.

#include <set>
#include <string>
#include <string_view>

namespace ombrel::skills {

// The manifest holds a line per skill and nothing large; a longer file is
// not the platform's and names nothing.
inline constexpr std::size_t kManifestReadCap = 4 * 1024 * 1024;

// The names of `skills_dir`/.bundled_manifest: of each line (LF-separated, a
// CR before the LF dropped) holding a ":", the part before the first ":",
// White_Space-trimmed, when not empty. A missing, unreadable, oversized or
// non-UTF-8 manifest names nothing.
std::set<std::string> read_skill_manifest_names(std::string_view skills_dir);

// The same over the manifest's text.
std::set<std::string> parse_skill_manifest(std::string_view text);

}  // namespace ombrel::skills
