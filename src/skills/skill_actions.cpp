#include "skills/skill_actions.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "core/process/spawn.hpp"
#include "core/text/text.hpp"
#include "skills/files/manifest.hpp"
#include "skills/files/skill_files.hpp"
#include "skills/files/skill_tree.hpp"

namespace ombrel::skills {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUninstallFailed = "Failed to uninstall skill: ";

core::Error uninstall_failed(int err) {
  return core::Error{std::string(kUninstallFailed) + core::process::os_error_text(err), core::ErrorCode::unspecified};
}

// Where the skill's name itself lies when it names a link: the link's
// folder resolved, with the link's own name. Nothing when the name's last
// part is no link ("." and ".." never are).
std::optional<fs::path> link_named(std::string_view skills_dir, std::string_view skill_name) {
  fs::path named = fs::path(skills_dir) / fs::path(skill_name);
  while (!named.has_filename() && named.has_relative_path()) named = named.parent_path();
  if (!named.has_filename() || named.filename() == "." || named.filename() == "..") return std::nullopt;
  struct stat st{};
  if (::lstat(named.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::error_code ec;
  const fs::path folder = fs::canonical(named.has_parent_path() ? named.parent_path() : fs::path("."), ec);
  if (ec) return std::nullopt;
  return folder / named.filename();
}

// Removes the entry `path` (below `root`) with everything below it, reached
// from the skills folder without following a link.
core::Result<void> remove_below(const fs::path& root, const fs::path& path, core::FileSystem& files) {
  auto parent = open_parent_below(root, path, kUninstallFailed, files);
  if (!parent) return std::unexpected(std::move(parent.error()));
  if (const int err = remove_entry_tree(parent->fd.get(), parent->name, files); err != 0) {
    return std::unexpected(uninstall_failed(err));
  }
  return {};
}

}  // namespace

std::optional<core::Error> refuse_option_like(std::string_view value, std::string_view message) {
  if (value.starts_with('-')) return core::Error{std::string(message), core::ErrorCode::invalid_input};
  return std::nullopt;
}

core::Result<std::string> uninstall_skill(std::string_view skills_dir, std::string_view skill_name,
                                                           core::FileSystem& files) {
  auto dir = resolve_skill_dir(skills_dir, skill_name);
  if (!dir) return std::unexpected(std::move(dir.error()));
  const fs::path path(*dir);
  const std::string key = path.filename().string();
  const auto names = read_skill_manifest_names(skills_dir);
  if (names.contains(core::is_valid_utf8(key) ? key : std::string())) {
    return std::unexpected(core::Error{std::string(kBundledSkillRefused), core::ErrorCode::forbidden});
  }
  std::error_code ec;
  const fs::path root = fs::canonical(fs::path(skills_dir), ec);
  if (ec || !names_below(path, root))
    return std::unexpected(core::Error{std::string(kAccessDenied), core::ErrorCode::forbidden});
  // A skill reached through a link is the link's to remove: the folder it
  // points at may be a working copy, or another skill. A link outside the
  // skills folder is not this service's to touch.
  if (const auto link = link_named(skills_dir, skill_name)) {
    if (!names_below(*link, root)) return std::unexpected(core::Error{std::string(kAccessDenied), core::ErrorCode::forbidden});
    if (auto removed = remove_below(root, *link, files); !removed) return std::unexpected(std::move(removed.error()));
    return core::utf8_lossy(link->string());
  }
  if (auto removed = remove_below(root, path, files); !removed) return std::unexpected(std::move(removed.error()));
  return core::utf8_lossy(*dir);
}

}  // namespace ombrel::skills
