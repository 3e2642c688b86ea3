#include "chat/skills_catalog.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "store/paths.hpp"

namespace ombrel::chat {

namespace fs = std::filesystem;

namespace {

bool is_dir(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Names of the entries of `dir` in listing order; nothing when it cannot be
// listed.
std::vector<std::string> list_names(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  return names;
}

std::string_view strip_quotes(std::string_view value) {
  value = core::trim(value);
  while (!value.empty() && value.front() == '"') value.remove_prefix(1);
  while (!value.empty() && value.back() == '"') value.remove_suffix(1);
  while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
  while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
  return value;
}

void apply_front_matter(std::string_view text, std::string& name, std::string& description) {
  bool inside = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = core::trim(line);
    if (line == "---") {
      if (inside) return;
      inside = true;
      continue;
    }
    if (!inside) continue;
    if (line.size() >= 5 && line.starts_with("name:")) {
      const auto value = strip_quotes(line.substr(5));
      if (!value.empty()) name = value;
    } else if (line.size() >= 12 && line.starts_with("description:")) {
      const auto value = strip_quotes(line.substr(12));
      if (!value.empty()) description = value;
    }
  }
}

bool is_reserved_name(std::string_view name) {
  return is_native_command(name) || is_passthrough_command(name) || is_unsupported_command(name);
}

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::vector<std::string> skill_roots() {
  std::vector<std::string> roots;
  const fs::path tovrin = fs::path(store::home_dir()) / ".tovrin";
  roots.push_back((tovrin / "skills").string());
  const fs::path profiles = tovrin / "profiles";
  for (const auto& name : list_names(profiles)) {
    if (name.starts_with('.') || name == "default") continue;
    if (!is_dir(profiles / name)) continue;
    roots.push_back((profiles / name / "skills").string());
  }
  return roots;
}

std::string normalize_skill_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char c = text[pos];
    if (is_ascii_alnum(c)) {
      out.push_back(core::ascii_lower(c));
      ++pos;
      continue;
    }
    // One dash per character, collapsed below: a multibyte character is one.
    pos += std::max<std::size_t>(core::utf8_decode_at(text, pos).length, 1);
    if (!out.empty() && out.back() != '-') out.push_back('-');
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

void scan_skill_root(const std::string& root, std::vector<SkillCatalogEntry>& out) {
  const fs::path dir(root);
  for (const auto& entry : list_names(dir)) {
    if (entry.starts_with('.')) continue;
    const fs::path skill_dir = dir / entry;
    if (!is_dir(skill_dir) || !entry_exists(skill_dir / "SKILL.md")) continue;
    std::string name = entry;
    std::string description;
    // An unreadable SKILL.md counts as empty.
    if (auto text = core::read_file_head(skill_dir / "SKILL.md", kSkillFileReadCap)) {
      apply_front_matter(*text, name, description);
    }
    std::string normalized = normalize_skill_name(name);
    if (normalized.empty() || is_reserved_name(normalized)) continue;
    out.push_back(SkillCatalogEntry{std::move(normalized), {}, std::move(description), ChatScope::skill});
  }
}

std::vector<SkillCatalogEntry> collect_skill_catalog() {
  std::vector<SkillCatalogEntry> entries;
  for (const auto& root : skill_roots()) {
    scan_skill_root(root, entries);
    const fs::path dir(root);
    for (const auto& category : list_names(dir)) {
      if (category.starts_with('.')) continue;
      const fs::path sub = dir / category;
      if (!is_dir(sub) || entry_exists(sub / "SKILL.md")) continue;
      scan_skill_root(sub.string(), entries);
    }
  }
  // Stable by name: among equal names the one found first is kept.
  std::vector<std::size_t> order(entries.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].name != entries[b].name ? entries[a].name < entries[b].name : a < b;
  });
  std::vector<SkillCatalogEntry> sorted;
  sorted.reserve(entries.size());
  for (const std::size_t i : order) {
    if (!sorted.empty() && sorted.back().name == entries[i].name) continue;
    sorted.push_back(std::move(entries[i]));
  }
  return sorted;
}

std::vector<std::string> mention_skills_in_text(std::string_view text) {
  if (text.empty()) return {};
  return mention_skills_in_text(text, collect_skill_catalog());
}

std::vector<std::string> mention_skills_in_text(std::string_view text, const std::vector<SkillCatalogEntry>& catalog) {
  std::vector<std::string> found;
  const auto name_char = [](char c) { return is_ascii_alnum(c) || c == '_' || c == '-'; };
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] != '/') {
      ++pos;
      continue;
    }
    const bool starts_mention = pos == 0 || !(name_char(text[pos - 1]) || text[pos - 1] == '/');
    if (!starts_mention || pos + 1 >= text.size()) {
      ++pos;
      continue;
    }
    std::size_t end = pos + 1;
    while (end < text.size() && name_char(text[end])) ++end;
    if (end == pos + 1) {
      ++pos;
      continue;
    }
    const bool is_path = end < text.size() && text[end] == '/';
    if (!is_path) {
      const std::string name = normalize_skill_name(text.substr(pos + 1, end - pos - 1));
      const bool known = std::any_of(catalog.begin(), catalog.end(), [&](const SkillCatalogEntry& e) {
        return e.kind == ChatScope::skill && e.name == name;
      });
      if (known && std::find(found.begin(), found.end(), name) == found.end()) found.push_back(name);
    }
    pos = end;
  }
  return found;
}

}  // namespace ombrel::chat
