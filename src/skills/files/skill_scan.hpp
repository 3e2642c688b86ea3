#pragma once

// Where the skills of one skills root are: each folder holding a "SKILL.md",
// directly under the root (<root>/<skill>) or one level down under a
// category folder (<root>/<category>/<skill>). Blocking file work.

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace ombrel::skills {

struct SkillLocation {
  // The first-level folder's name ("" when it is not UTF-8).
  std::string category;
  // The root joined with the entry names, links not resolved.
  std::string dir;
};

// The skills under `root`, in the order the folders list them. A root whose
// metadata cannot be read gives none; a root or a first-level folder that
// cannot be listed, or an entry that cannot be read, is a 500 with the
// system's error text, and what was found so far is dropped.
core::Result<std::vector<SkillLocation>> scan_skill_categories(const std::string& root);

struct ScannedSkill {
  SkillLocation location;
  // The entry names below the root, "/"-joined ("category/skill" or
  // "skill"), as read: what `location.dir` adds to the root.
  std::string relative;
  // Where in `relative` the skill folder's own name begins.
  std::size_t own_name_at = 0;
  // The first `text_cap` bytes of its SKILL.md; empty when that is not a
  // regular file or cannot be read.
  std::string text;
};

// The same scan, each SKILL.md read as it is found, through the descriptor
// of the folder it was found in.
core::Result<std::vector<ScannedSkill>> scan_skills_with_text(const std::string& root,
                                                                               std::size_t text_cap);

}  // namespace ombrel::skills
