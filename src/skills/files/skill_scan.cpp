#include "skills/files/skill_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/files/fs.hpp"
#include "core/process/spawn.hpp"
#include "core/text/text.hpp"

namespace ombrel::skills {

namespace {

// The walk names every entry relative to the descriptor of the folder that
// listed it: each lookup resolves one or two components instead of the whole
// path again, and a folder is opened once for both its check and its listing.
// A failed open or lookup falls back to a stat only where its errno leaves
// open whether the entry exists.

constexpr std::string_view kSkillFile = "SKILL.md";

core::Error scan_error(std::string_view what, int err) {
  return core::Error{std::string(what) + core::process::os_error_text(err), core::ErrorCode::unspecified};
}

// Errors after which the entry cannot be there for a stat either.
bool absent_for_stat(int err) { return err == ENOENT || err == ENOTDIR || err == ELOOP || err == ENAMETOOLONG; }

// The listing gives the entry's own type where the file system knows it: a
// plain file, FIFO, socket or device is no folder however it is looked up.
bool may_be_folder(unsigned char type) { return type == DT_DIR || type == DT_LNK || type == DT_UNKNOWN; }

// `base` joined with one entry name as std::filesystem's operator/ joins them
// on POSIX, without building paths for it.
std::string joined(std::string_view base, std::string_view name) {
  std::string out;
  out.reserve(base.size() + 1 + name.size());
  out.append(base);
  if (!base.empty() && base.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

bool stat_readable(int dir_fd, const char* name) {
  struct stat st{};
  return ::fstatat(dir_fd, name, &st, 0) == 0;
}

struct Walk {
  bool read_text = false;
  std::size_t text_cap = 0;
  std::vector<ScannedSkill> found;

  // `name` (relative to `dir_fd`, maybe "sub/SKILL.md") is a skill's file
  // when its metadata can be read; its text is read from the same open.
  bool skill_file(int dir_fd, const char* name, std::string& text) const {
    if (!read_text) return stat_readable(dir_fd, name);
    core::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return !absent_for_stat(errno) && stat_readable(dir_fd, name);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    auto read = core::read_capped(fd.get(), text_cap, static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)));
    if (!read) return true;
    text = std::move(read->bytes);
    if (text.size() > text_cap) text.resize(text_cap);
    return true;
  }

  void add(const std::string& category, std::string dir, std::string relative, std::size_t own_name_at,
           std::string text) {
    found.push_back({{category, std::move(dir)}, std::move(relative), own_name_at, std::move(text)});
  }
};

// Lists `fd` batch by batch; `each(name, type)` for every entry but "." and
// "..". Returns 0 or the errno of a failed read.
template <typename Each>
int for_each_entry(int fd, Each&& each) {
  alignas(8) char buf[32768];
  for (;;) {
    const ssize_t n = ::getdents64(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    for (ssize_t at = 0; at < n;) {
      const auto* entry = reinterpret_cast<const struct dirent64*>(buf + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (auto stop = each(name, entry->d_type); stop) return 0;
    }
  }
}

// One first-level folder `entry`, opened as `dir_fd`: its own skill, then
// the skills one level below it.
core::Result<void> scan_category(Walk& walk, int dir_fd, const std::string& dir,
                                                  std::string_view entry, const std::string& category) {
  std::string text;
  if (walk.skill_file(dir_fd, kSkillFile.data(), text)) walk.add(category, dir, std::string(entry), 0, std::move(text));
  std::string relative;
  const int err = for_each_entry(dir_fd, [&](std::string_view name, unsigned char type) {
    if (!may_be_folder(type)) return false;
    relative.assign(name).append("/").append(kSkillFile);
    std::string sub_text;
    if (walk.skill_file(dir_fd, relative.c_str(), sub_text)) {
      walk.add(category, joined(dir, name), joined(entry, name), entry.size() + 1, std::move(sub_text));
    }
    return false;
  });
  if (err != 0) return std::unexpected(scan_error("Failed to read skill dir: ", err));
  return {};
}

// The first-level entry `name` of the root: a folder is scanned, anything
// else skipped.
core::Result<void> scan_entry(Walk& walk, int root_fd, const std::string& root, std::string_view name,
                                               unsigned char type) {
  std::string category(name);
  if (!core::is_valid_utf8(category)) category.clear();
  if (!category.empty() && category.front() == '.') return {};
  if (!may_be_folder(type)) return {};
  const std::string entry(name);
  core::UniqueFd dir_fd(::openat(root_fd, entry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) {
    const int err = errno;
    struct stat st{};
    if (absent_for_stat(err) || ::fstatat(root_fd, entry.c_str(), &st, 0) != 0 || !S_ISDIR(st.st_mode)) return {};
    return std::unexpected(scan_error("Failed to read category dir: ", err));
  }
  return scan_category(walk, dir_fd.get(), joined(root, name), name, category);
}

core::Result<void> scan_root(Walk& walk, const std::string& root) {
  core::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd) {
    const int err = errno;
    struct stat st{};
    if (::stat(root.c_str(), &st) != 0) return {};
    return std::unexpected(scan_error("Failed to read skills root: ", err));
  }
  core::Result<void> failed;
  const int err = for_each_entry(root_fd.get(), [&](std::string_view name, unsigned char type) {
    failed = scan_entry(walk, root_fd.get(), root, name, type);
    return !failed.has_value();
  });
  if (!failed) return failed;
  if (err != 0) return std::unexpected(scan_error("Failed to read skills category: ", err));
  return {};
}

}  // namespace

core::Result<std::vector<SkillLocation>> scan_skill_categories(const std::string& root) {
  Walk walk;
  if (auto scanned = scan_root(walk, root); !scanned) return std::unexpected(std::move(scanned.error()));
  std::vector<SkillLocation> found;
  found.reserve(walk.found.size());
  for (auto& skill : walk.found) found.push_back(std::move(skill.location));
  return found;
}

core::Result<std::vector<ScannedSkill>> scan_skills_with_text(const std::string& root,
                                                                               std::size_t text_cap) {
  Walk walk;
  walk.read_text = true;
  walk.text_cap = text_cap;
  if (auto scanned = scan_root(walk, root); !scanned) return std::unexpected(std::move(scanned.error()));
  return std::move(walk.found);
}

}  // namespace ombrel::skills
