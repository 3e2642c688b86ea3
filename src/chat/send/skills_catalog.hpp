#pragma once

// The agent platform's installed skills, as chat needs them: a slash command
// naming a skill goes to the agent, and "/name" mentions in a message travel
// with the turn. Read from disk on every call (nothing is cached); the reads
// block, so async callers run these on the blocking pool.

#include <string>
#include <string_view>
#include <vector>

#include "chat/intake/scope.hpp"

namespace ombrel::chat {

struct SkillCatalogEntry {
  std::string name;  // normalised, never empty
  std::vector<std::string> aliases;
  std::string description;
  ChatScope kind = ChatScope::skill;
};

// The front matter sits at the top of SKILL.md; nothing past this is read.
inline constexpr std::size_t kSkillFileReadCap = 1024 * 1024;

// <home>/.tovrin/skills, then <home>/.tovrin/profiles/<p>/skills for each
// profile folder but "default" and hidden ones, in listing order; `home` is
// the user's home directory (the layout's home()).
std::vector<std::string> skill_roots(std::string_view home);

// ASCII lower case; every other character "-"; runs of "-" collapsed and
// trimmed. May be empty.
std::string normalize_skill_name(std::string_view text);

// Appends the skills directly under `root`.
void scan_skill_root(const std::string& root, std::vector<SkillCatalogEntry>& out);

// Every root's skills and those one category folder deeper, sorted by name;
// of equal names the first found wins.
std::vector<SkillCatalogEntry> collect_skill_catalog(std::string_view home);

// Known skills named as "/name" in `text`, each once, in order of first
// mention.
std::vector<std::string> mention_skills_in_text(std::string_view home, std::string_view text);
std::vector<std::string> mention_skills_in_text(std::string_view text, const std::vector<SkillCatalogEntry>& catalog);

}  // namespace ombrel::chat
