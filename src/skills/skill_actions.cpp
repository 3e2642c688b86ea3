#include "skills/skill_actions.hpp"

#include <filesystem>
#include <system_error>

#include "core/process/spawn.hpp"
#include "core/text.hpp"
#include "skills/manifest.hpp"
#include "skills/skill_files.hpp"

namespace ombrel::skills {

namespace fs = std::filesystem;

namespace {

// Whether `path` starts with `root`, component by component.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::optional<http::ApiError> refuse_option_like(std::string_view value, std::string_view message) {
  if (value.starts_with('-')) return http::ApiError{400, std::string(message)};
  return std::nullopt;
}

std::expected<std::string, http::ApiError> uninstall_skill(std::string_view skills_dir, std::string_view skill_name) {
  auto dir = resolve_skill_dir(skills_dir, skill_name);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const fs::path path(*dir);
  const std::string key = path.filename().string();
  const auto names = read_skill_manifest_names(skills_dir);
  if (names.contains(core::is_valid_utf8(key) ? key : std::string())) {
    return std::unexpected(http::ApiError{403, std::string(kBundledSkillRefused)});
  }
  std::error_code ec;
  const fs::path root = fs::canonical(fs::path(skills_dir), ec);
  if (ec || !starts_with_components(path, root)) return std::unexpected(http::ApiError{403, std::string(kAccessDenied)});
  // remove_all takes a link as an entry of its own and never walks through
  // it, so nothing outside the skill's folder is reached.
  fs::remove_all(path, ec);
  if (ec) return std::unexpected(http::ApiError{500, "Failed to uninstall skill: " + core::process::os_error_text(ec.value())});
  return core::utf8_lossy(*dir);
}

}  // namespace ombrel::skills
