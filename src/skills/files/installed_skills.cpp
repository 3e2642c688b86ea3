#include "skills/files/installed_skills.hpp"

#include <algorithm>
#include <filesystem>
#include <set>

#include "chat/send/send.hpp"
#include "core/stable_sort.hpp"
#include "core/text/text.hpp"
#include "json/record.hpp"
#include "skills/files/manifest.hpp"
#include "skills/files/skill_scan.hpp"

namespace ombrel::json {

template <>
struct Record<skills::InstalledSkillSummary> {
  using T = skills::InstalledSkillSummary;
  static constexpr std::string_view name = "InstalledSkillSummary";
  static constexpr FieldInfo fields[] = {
      field<&T::name>("name"),     field<&T::description>("description"), field<&T::category>("category"),
      field<&T::path>("path"),     field<&T::source>("source"),           field<&T::bundled>("bundled"),
      field<&T::can_uninstall>("can_uninstall"),
  };
};

}  // namespace ombrel::json

OMBREL_JSON_DEFINE_RECORD_CODEC(ombrel::skills::InstalledSkillSummary);

namespace ombrel::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kImportsCategory = "zuzovevu-imports";

std::string_view strip_double_quotes(std::string_view value) {
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  return value;
}

// SKILL.md's text as read by the scan, or "" when it is not UTF-8. A file cut
// at the cap may end inside a character; that tail is dropped.
std::string skill_text(std::string text) {
  if (text.size() == kSkillDescriptionReadCap) {
    const std::size_t valid = core::utf8_valid_prefix_length(text);
    if (valid + 4 > text.size()) text.resize(valid);
  }
  if (!core::is_valid_utf8(text)) return {};
  return text;
}

// The folder below its root, "/"-separated; empty when that is not UTF-8.
std::string name_below(std::string relative) {
  if (!core::is_valid_utf8(relative)) return {};
  std::replace(relative.begin(), relative.end(), '\\', '/');
  return relative;
}

InstalledSkillSummary summarize(ScannedSkill& scanned, bool home_root, const std::set<std::string>& manifest) {
  const SkillLocation& location = scanned.location;
  std::string key = scanned.relative.substr(scanned.own_name_at);
  if (!core::is_valid_utf8(key)) key.clear();
  const bool bundled = manifest.contains(key);
  InstalledSkillSummary s;
  s.name = name_below(std::move(scanned.relative));
  s.description = skill_description(skill_text(std::move(scanned.text)));
  s.category = location.category;
  s.path = core::utf8_lossy(location.dir);
  if (location.category == kImportsCategory) {
    s.source = "zuzovevu-import";
  } else if (bundled) {
    s.source = "bundled";
  } else {
    s.source = home_root ? "local" : "profile";
  }
  s.bundled = bundled;
  s.can_uninstall = home_root && !bundled;
  return s;
}

}  // namespace

std::string skill_description(std::string_view text) {
  bool inside = false;
  bool closed = false;
  std::string description;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view t = core::trim(text.substr(start, end - start));
    start = end + 1;
    if (t == "---" && !closed) {
      closed = inside;
      inside = !inside;
      continue;
    }
    if (inside) {
      if (t.starts_with("description:")) description = strip_double_quotes(core::trim(t.substr(12)));
      continue;
    }
    if (!closed || t.empty() || t.starts_with('#')) continue;
    if (description.empty()) description = t;
    break;
  }
  return description;
}

core::Result<std::vector<InstalledSkillSummary>> list_installed_skills(const tovrin::Layout& layout) {
  const std::string home = layout.skills_dir();
  const std::set<std::string> manifest = read_skill_manifest_names(home);
  std::vector<InstalledSkillSummary> skills;
  for (const std::string& root : chat::skill_roots(layout.home())) {
    auto found = scan_skills_with_text(root, kSkillDescriptionReadCap);
    if (!found) return std::unexpected(std::move(found.error()));
    const bool home_root = fs::path(root) == fs::path(home);
    for (ScannedSkill& scanned : *found) skills.push_back(summarize(scanned, home_root, manifest));
  }
  core::stable_sort(skills.begin(), skills.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  skills.erase(std::unique(skills.begin(), skills.end(), [](const auto& a, const auto& b) { return a.name == b.name; }),
               skills.end());
  return skills;
}

}  // namespace ombrel::skills
