#pragma once

// Every skill installed for the platform on this host, as the Skills page
// lists it: the home skills folder's and every profile's, read afresh from
// disk on each call. Blocking file work.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "json/codec.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::skills {

struct InstalledSkillSummary {
  // The folder relative to its root, "/"-separated ("category/skill" or
  // "skill"); empty when that is not UTF-8.
  std::string name;
  std::string description;
  std::string category;
  // The folder as scanned (links not resolved), invalid UTF-8 as U+FFFD.
  std::string path;
  // "zuzovevu-import", "bundled", "local" or "profile".
  std::string source;
  bool bundled = false;
  // Under the home skills folder and not installed by the platform itself.
  bool can_uninstall = false;
};

// SKILL.md's front matter sits at its top; nothing past this is read.
inline constexpr std::size_t kSkillDescriptionReadCap = 1024 * 1024;

// The one-line description of a SKILL.md text: the front matter's last
// "description:" value (White_Space-trimmed, surrounding double quotes
// dropped); failing that, the first body line after the front matter that is
// neither blank nor a heading. No front matter: empty.
std::string skill_description(std::string_view text);

// The listing: every root of the layout's home (the home skills folder, then
// each profile's) scanned, sorted by name in byte order, of equal names the
// first kept. The first scan error fails the whole listing.
core::Result<std::vector<InstalledSkillSummary>> list_installed_skills(const tovrin::Layout& layout);

}  // namespace ombrel::skills

OMBREL_JSON_DECLARE_CODEC(ombrel::skills::InstalledSkillSummary);
