#include "skills/files/skill_tree.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

#include "core/files/fs_temp.hpp"
#include "core/process/spawn.hpp"
#include "skills/files/skill_files.hpp"

namespace ombrel::skills {

namespace fs = std::filesystem;

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// The start-up sweep goes this deep below the skills folder and meets at
// most this many entries: one descriptor is held per level.
constexpr std::size_t kSweepDepth = 64;
constexpr std::size_t kSweepEntries = 200'000;
constexpr std::string_view kTempInfix = ".tmp-";
constexpr std::size_t kTempRandomDigits = 16;

core::Error error(core::ErrorCode code, std::string_view message) { return core::Error{std::string(message), code}; }

core::Error os_error(std::string_view prefix, int err) {
  return core::Error{std::string(prefix) + core::process::os_error_text(err), core::ErrorCode::unspecified};
}

// Why opening `name` of `dir` without following a link failed with `err`.
// ELOOP is the link itself; ENOTDIR something else in a folder's place,
// unless the look that follows finds a link or a folder: the entry was
// swapped meanwhile, and is refused as a link is.
WalkEnd classify(int dir, const std::string& name, int err) {
  if (err == ENOENT) return WalkEnd::missing;
  if (err == ELOOP) return WalkEnd::link;
  if (err != ENOTDIR) return WalkEnd::failed;
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return WalkEnd::failed;
  return S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) ? WalkEnd::link : WalkEnd::wrong_kind;
}

// Opens `name` of `dir` as a folder, making it first when `create` and it
// is missing. -1 with errno set on failure.
int open_folder(int dir, const std::string& name, bool create, core::FileSystem& fsys) {
  const int fd = fsys.openat(dir, name.c_str(), kFolderFlags, 0);
  if (fd >= 0 || errno != ENOENT || !create) return fd;
  if (::mkdirat(dir, name.c_str(), 0777) != 0 && errno != EEXIST) return -1;
  return fsys.openat(dir, name.c_str(), kFolderFlags, 0);
}

std::unique_ptr<DIR, int (*)(DIR*)> listing_of(core::UniqueFd fd) {
  DIR* listing = ::fdopendir(fd.get());
  if (listing != nullptr) fd.release();
  return {listing, &::closedir};
}

struct Sweep {
  core::FileSystem& files;
  std::size_t met = 0;
  std::size_t removed = 0;

  void folder(core::UniqueFd fd, std::size_t depth) {
    auto listing = listing_of(std::move(fd));
    if (!listing) return;
    const int dir = ::dirfd(listing.get());
    while (const struct dirent* entry = ::readdir(listing.get())) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++met > kSweepEntries) return;
      struct stat st{};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode) && depth < kSweepDepth) {
        core::UniqueFd child(files.openat(dir, name.c_str(), kFolderFlags, 0));
        if (child) folder(std::move(child), depth + 1);
      } else if (S_ISREG(st.st_mode) && is_skill_write_temporary(name)) {
        if (files.unlinkat(dir, name.c_str(), 0) == 0) ++removed;
      }
    }
  }
};

}  // namespace

FolderWalk open_folders(int from, std::span<const std::string> names, bool create, core::FileSystem& files) {
  FolderWalk walk;
  walk.dir.reset(files.openat(from, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!walk.dir) {
    walk.end = WalkEnd::failed;
    walk.err = errno;
    return walk;
  }
  for (const std::string& name : names) {
    core::UniqueFd next(open_folder(walk.dir.get(), name, create, files));
    if (!next) {
      walk.err = errno;
      walk.end = classify(walk.dir.get(), name, walk.err);
      return walk;
    }
    walk.dir = std::move(next);
    ++walk.opened;
  }
  return walk;
}

std::optional<std::vector<std::string>> names_below(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return std::nullopt;
    ++p;
  }
  std::vector<std::string> names;
  for (; p != path.end(); ++p) {
    if (!p->empty()) names.push_back(p->string());
  }
  return names;
}

std::optional<PathBelow> path_below(const fs::path& dir, std::string_view file_path) {
  const fs::path joined = (dir / fs::path(file_path)).lexically_normal();
  auto names = names_below(joined, dir);
  if (!names) return std::nullopt;
  return PathBelow{std::move(*names), !joined.has_filename()};
}

core::Result<OpenSkill> open_skill(std::string_view skills_dir, std::string_view skill_name,
                                                    std::string_view failure_prefix, core::FileSystem& files) {
  auto dir = resolve_skill_dir(skills_dir, skill_name);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::error_code ec;
  const fs::path root = fs::canonical(fs::path(skills_dir), ec);
  if (ec) return std::unexpected(os_error("Failed to access skills root: ", ec.value()));
  auto names = names_below(*dir, root);
  if (!names || names->empty()) return std::unexpected(error(core::ErrorCode::forbidden, kAccessDenied));
  core::UniqueFd root_fd(files.open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!root_fd) return std::unexpected(os_error("Failed to access skills root: ", errno));
  FolderWalk walk = open_folders(root_fd.get(), *names, false, files);
  if (walk.end == WalkEnd::link) return std::unexpected(error(core::ErrorCode::forbidden, kAccessDenied));
  if (walk.end != WalkEnd::reached) return std::unexpected(os_error(failure_prefix, walk.err));
  return OpenSkill{std::move(*dir), std::move(walk.dir)};
}

core::Result<OpenParent> open_parent_below(const fs::path& root, const fs::path& dir,
                                                            std::string_view failure_prefix, core::FileSystem& files) {
  auto names = names_below(dir, root);
  if (!names || names->empty()) return std::unexpected(error(core::ErrorCode::forbidden, kAccessDenied));
  const std::string name = names->back();
  names->pop_back();
  core::UniqueFd root_fd(files.open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!root_fd) return std::unexpected(os_error(failure_prefix, errno));
  FolderWalk walk = open_folders(root_fd.get(), *names, false, files);
  if (walk.end == WalkEnd::link) return std::unexpected(error(core::ErrorCode::forbidden, kAccessDenied));
  if (walk.end != WalkEnd::reached) return std::unexpected(os_error(failure_prefix, walk.err));
  return OpenParent{std::move(walk.dir), name};
}

std::expected<core::UniqueFd, WalkEnd> open_file_in(int dir, const std::string& name, core::FileSystem& files) {
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(errno == ENOENT || errno == ENOTDIR ? WalkEnd::missing : WalkEnd::failed);
  }
  if (S_ISLNK(st.st_mode)) return std::unexpected(WalkEnd::link);
  if (!S_ISREG(st.st_mode)) return std::unexpected(WalkEnd::wrong_kind);
  core::FileSystem& fsys = files;
  core::UniqueFd fd(fsys.openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0));
  if (!fd) return std::unexpected(classify(dir, name, errno) == WalkEnd::link ? WalkEnd::link : WalkEnd::failed);
  // What was opened may have been swapped in after the look.
  if (fsys.fstat(fd.get(), &st) != 0) return std::unexpected(WalkEnd::failed);
  if (!S_ISREG(st.st_mode)) return std::unexpected(WalkEnd::wrong_kind);
  return fd;
}

int remove_entry_tree(int parent, const std::string& name, core::FileSystem& fsys) {
  // Anything but a folder (a link to one too) goes as the entry itself.
  core::UniqueFd fd(fsys.openat(parent, name.c_str(), kFolderFlags, 0));
  if (!fd) {
    if (errno != ELOOP && errno != ENOTDIR) return errno;
    return fsys.unlinkat(parent, name.c_str(), 0) == 0 ? 0 : errno;
  }
  auto listing = listing_of(std::move(fd));
  if (!listing) return errno;
  const int dir = ::dirfd(listing.get());
  while (true) {
    errno = 0;
    const struct dirent* entry = ::readdir(listing.get());
    if (entry == nullptr) {
      if (errno != 0) return errno;
      break;
    }
    const std::string child = entry->d_name;
    if (child == "." || child == "..") continue;
    if (const int err = remove_entry_tree(dir, child, fsys); err != 0) return err;
  }
  listing.reset();
  return fsys.unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

bool is_skill_write_temporary(std::string_view name) {
  const std::size_t fixed = 1 + kTempInfix.size() + kTempRandomDigits;
  if (name.size() <= fixed || name.front() != '.') return false;
  const std::string_view target = name.substr(1, name.size() - fixed);
  return core::matches_temp_pattern(name, core::default_temp_pattern(target));
}

std::size_t sweep_skill_write_temporaries(const std::string& skills_dir, core::FileSystem& files) {
  core::UniqueFd root(files.open(skills_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!root) return 0;
  Sweep sweep{files};
  sweep.folder(std::move(root), 0);
  return sweep.removed;
}

}  // namespace ombrel::skills
