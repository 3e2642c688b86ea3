#include "skills/files/manifest.hpp"

#include <filesystem>

#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::skills {

std::set<std::string> parse_skill_manifest(std::string_view text) {
  std::set<std::string> names;
  if (!core::is_valid_utf8(text)) return names;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = core::trim(line.substr(0, colon));
    if (!name.empty()) names.emplace(name);
  }
  return names;
}

std::set<std::string> read_skill_manifest_names(std::string_view skills_dir) {
  auto text = core::read_file(tovrin::bundled_skills_manifest(skills_dir), kManifestReadCap);
  if (!text) return {};
  return parse_skill_manifest(*text);
}

}  // namespace ombrel::skills
