#include "skills/skill_scan.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <system_error>

#include "core/process/spawn.hpp"
#include "core/text.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::skills {

namespace fs = std::filesystem;

namespace {

http::ApiError scan_error(std::string_view what, const std::error_code& ec) {
  return http::ApiError{500, std::string(what) + core::process::os_error_text(ec.value())};
}

bool metadata_readable(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool is_directory_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// One first-level folder: the skills one level below it.
std::expected<void, http::ApiError> scan_category(const fs::path& dir, const std::string& name,
                                                  std::vector<SkillLocation>& found) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return std::unexpected(scan_error("Failed to read category dir: ", ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path sub = dir / it->path().filename();
    if (is_directory_followed(sub) && metadata_readable(tovrin::skill_file(sub.string()))) found.push_back({name, sub.string()});
  }
  if (ec) return std::unexpected(scan_error("Failed to read skill dir: ", ec));
  return {};
}

}  // namespace

std::expected<std::vector<SkillLocation>, http::ApiError> scan_skill_categories(const std::string& root) {
  std::vector<SkillLocation> found;
  const fs::path base(root);
  if (!metadata_readable(base)) return found;
  std::error_code ec;
  fs::directory_iterator it(base, ec);
  if (ec) return std::unexpected(scan_error("Failed to read skills root: ", ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path file_name = it->path().filename();
    std::string name = file_name.string();
    if (!core::is_valid_utf8(name)) name.clear();
    if (!name.empty() && name.front() == '.') continue;
    const fs::path dir = base / file_name;
    if (!is_directory_followed(dir)) continue;
    if (metadata_readable(tovrin::skill_file(dir.string()))) found.push_back({name, dir.string()});
    if (auto scanned = scan_category(dir, name, found); !scanned) return std::unexpected(scanned.error());
  }
  if (ec) return std::unexpected(scan_error("Failed to read skills category: ", ec));
  return found;
}

}  // namespace ombrel::skills
