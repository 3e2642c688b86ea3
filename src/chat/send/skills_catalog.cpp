#include "chat/send/skills_catalog.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include "core/files/fs.hpp"
#include "core/text/text.hpp"
#include "store/paths.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::chat {

namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

// The entries of `dir` in listing order; nothing when it cannot be listed.
// The type comes from the listing where it can, so most entries cost no
// extra stat.
std::vector<DirEntry> list_entries(const fs::path& dir) {
  std::vector<DirEntry> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    entries.push_back(DirEntry{it->path().filename().string(), it->is_directory(type_ec)});
  }
  return entries;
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

std::vector<std::string> skill_roots(std::string_view home) {
  std::vector<std::string> roots;
  const std::string root = tovrin::platform_root_in(home);
  roots.push_back(tovrin::ProfileHome(root).skills_dir());
  for (const auto& entry : list_entries(tovrin::ProfileHome(root).profiles_dir())) {
    if (!entry.is_dir || entry.name.starts_with('.') || entry.name == "default") continue;
    roots.push_back(tovrin::ProfileHome::named(root, entry.name).skills_dir());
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

namespace {

// SKILL.md counts when any entry of that name exists; an unreadable one
// counts as empty. Opening first spares a stat for the usual readable file.
std::optional<std::string> read_skill_file(const fs::path& dir) {
  const fs::path file = tovrin::skill_file(dir.string());
  if (auto text = core::read_file_head(file, kSkillFileReadCap)) return std::move(*text);
  if (entry_exists(file)) return std::string();
  return std::nullopt;
}

void add_skill(const std::string& dir_name, std::string_view text, std::vector<SkillCatalogEntry>& out) {
  std::string name = dir_name;
  std::string description;
  apply_front_matter(text, name, description);
  std::string normalized = normalize_skill_name(name);
  if (normalized.empty() || is_reserved_name(normalized)) return;
  out.push_back(SkillCatalogEntry{std::move(normalized), {}, std::move(description), ChatScope::skill});
}

// Skills directly under `dir`; with `categories`, the folders without
// SKILL.md are collected for the one level of category folders.
void scan_dir(const fs::path& dir, std::vector<SkillCatalogEntry>& out, std::vector<fs::path>* categories) {
  for (const auto& entry : list_entries(dir)) {
    if (!entry.is_dir || entry.name.starts_with('.')) continue;
    const fs::path sub = dir / entry.name;
    if (auto text = read_skill_file(sub)) {
      add_skill(entry.name, *text, out);
    } else if (categories) {
      categories->push_back(sub);
    }
  }
}

}  // namespace

void scan_skill_root(const std::string& root, std::vector<SkillCatalogEntry>& out) {
  scan_dir(fs::path(root), out, nullptr);
}

std::vector<SkillCatalogEntry> collect_skill_catalog(std::string_view home) {
  std::vector<SkillCatalogEntry> entries;
  std::vector<fs::path> categories;
  for (const auto& root : skill_roots(home)) {
    categories.clear();
    scan_dir(fs::path(root), entries, &categories);
    for (const auto& category : categories) scan_dir(category, entries, nullptr);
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

std::vector<std::string> mention_skills_in_text(std::string_view home, std::string_view text) {
  if (text.empty()) return {};
  return mention_skills_in_text(text, collect_skill_catalog(home));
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
