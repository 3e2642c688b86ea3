#pragma once

// Where the skills of one skills root are: each folder holding a "SKILL.md",
// directly under the root (<root>/<skill>) or one level down under a
// category folder (<root>/<category>/<skill>). Blocking file work.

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

}  // namespace ombrel::skills
