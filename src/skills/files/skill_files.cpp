#include "skills/files/skill_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <system_error>

#include "core/files/fs.hpp"
#include "core/process/spawn.hpp"
#include "core/text/text.hpp"
#include "core/time/time.hpp"
#include "redaction/registry.hpp"
#include "skills/files/skill_tree.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::skills {

namespace fs = std::filesystem;

namespace {

// Years 1 to 9999: what the time text can write.
constexpr std::int64_t kFirstWritableSecond = -62'135'596'800;
constexpr std::int64_t kLastWritableSecond = 253'402'300'799;
constexpr std::string_view kAccessSkillPath = "Failed to access skill path: ";
constexpr std::string_view kCreateDirectory = "Failed to create directory: ";
constexpr std::string_view kReadSkillFiles = "Failed to read skill files: ";

// The masks a read may show, each with the texts that stand in for it while
// the file's own ones are told apart from those the engine adds: first one
// that the engine keeps as it is, as it keeps the mask.
struct MaskKind {
  std::string_view mask;
  std::string_view stand_ins[2];
};
constexpr MaskKind kMaskKinds[] = {
    {redaction::kRedactedMarker, {"[redacted]", "\xEF\xA3\xBE"}},
    {redaction::kLimitExceededText, {"[redaction limit exceeded]", "\xEF\xA3\xBD"}},
};

core::Error error(core::ErrorCode code, std::string_view prefix, int err) {
  return core::Error{std::string(prefix) + core::process::os_error_text(err), code};
}

core::Error error(core::ErrorCode code, std::string_view message) { return core::Error{std::string(message), code}; }

std::string error_text(const core::Error& e) {
  return e.errno_value != 0 ? core::process::os_error_text(e.errno_value) : e.message;
}

std::string time_text(const struct timespec& t) {
  if (t.tv_sec < kFirstWritableSecond || t.tv_sec > kLastWritableSecond || t.tv_nsec < 0 ||
      t.tv_nsec >= 1'000'000'000) {
    return {};
  }
  const auto at = std::chrono::sys_seconds(std::chrono::seconds(t.tv_sec)) + std::chrono::nanoseconds(t.tv_nsec);
  return core::format_time_text(core::DateTime::from_time_point(at));
}

SkillFileEntry entry_of(std::string relative, std::string_view name, const struct stat& st) {
  SkillFileEntry e;
  e.mtime = time_text(st.st_mtim);
  e.name = core::utf8_lossy(name);
  if (core::is_valid_utf8(relative)) {
    std::replace(relative.begin(), relative.end(), '\\', '/');
    e.relative_path = std::move(relative);
  }
  e.size = static_cast<std::uint64_t>(st.st_size);
  return e;
}

// Walks open folders: each one below is opened from the one above without
// following a link, so a folder swapped for one is never walked into.
struct FileWalk {
  std::vector<SkillFileEntry>& out;
  core::FileSystem& files;
  std::size_t met = 0;

  core::Result<void> walk(core::UniqueFd fd, const std::string& prefix) {
    DIR* opened = ::fdopendir(fd.get());
    if (opened == nullptr) return std::unexpected(error(core::ErrorCode::unspecified, kReadSkillFiles, errno));
    fd.release();
    std::unique_ptr<DIR, int (*)(DIR*)> listing(opened, &::closedir);
    const int dir = ::dirfd(opened);
    while (true) {
      errno = 0;
      const struct dirent* entry = ::readdir(opened);
      if (entry == nullptr) break;
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++met > kMaxSkillFileEntries) return std::unexpected(error(core::ErrorCode::unspecified, kTooManyEntries));
      const std::string relative = prefix.empty() ? name : prefix + "/" + name;
      struct stat st{};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(error(core::ErrorCode::unspecified, "Failed to stat skill file: ", errno));
      }
      if (S_ISDIR(st.st_mode)) {
        FolderWalk below = open_folders(dir, std::span(&name, 1), false, files);
        if (below.end != WalkEnd::reached) return std::unexpected(error(core::ErrorCode::unspecified, kReadSkillFiles, below.err));
        if (auto inner = walk(std::move(below.dir), relative); !inner) return inner;
        continue;
      }
      if (S_ISREG(st.st_mode) && is_skill_write_temporary(name)) continue;
      out.push_back(entry_of(relative, name, st));
    }
    if (errno != 0) return std::unexpected(error(core::ErrorCode::unspecified, kReadSkillFiles, errno));
    return {};
  }
};

std::string joined_names(const std::string& dir, const std::vector<std::string>& names) {
  std::string out = dir;
  for (const std::string& name : names) out.append("/").append(name);
  return out;
}

// A read whose path leads out of the skill: refused when there is something
// there, not found otherwise; nothing outside is opened.
core::Error outside_read(const std::string& dir, std::string_view file_path) {
  std::error_code ec;
  (void)fs::canonical(fs::path(dir) / fs::path(file_path), ec);
  return ec ? error(core::ErrorCode::not_found, kFileNotFound) : error(core::ErrorCode::forbidden, kAccessDenied);
}

// The folder holding the file `path` names below the open skill folder, and
// the file's own name.
struct FileSpot {
  FolderWalk parent;
  std::string name;
};

FileSpot spot_of(int skill_fd, const std::vector<std::string>& names, bool create, core::FileSystem& files) {
  const std::span<const std::string> parents(names.data(), names.size() - 1);
  return FileSpot{open_folders(skill_fd, parents, create, files), names.back()};
}

core::Result<core::CappedRead> read_opened(int skill_fd, const PathBelow& below,
                                                            core::FileSystem& files) {
  if (below.names.empty()) return std::unexpected(error(core::ErrorCode::not_found, kFileNotFound));
  FileSpot spot = spot_of(skill_fd, below.names, false, files);
  if (spot.parent.end == WalkEnd::link) return std::unexpected(error(core::ErrorCode::forbidden, kAccessDenied));
  if (spot.parent.end != WalkEnd::reached) return std::unexpected(error(core::ErrorCode::not_found, kFileNotFound));
  auto fd = open_file_in(spot.parent.dir.get(), spot.name, files);
  if (!fd && fd.error() == WalkEnd::link) return std::unexpected(error(core::ErrorCode::forbidden, kAccessDenied));
  // A trailing separator names a folder, which is not read either.
  if (!fd || below.trailing_separator) return std::unexpected(error(core::ErrorCode::not_found, kFileNotFound));
  auto read = core::read_capped(fd->get(), kMaxSkillFileReadBytes);
  if (!read) return std::unexpected(error(core::ErrorCode::not_found, kFileNotFound));
  return std::move(*read);
}

struct Mark {
  std::size_t at;
  std::size_t length;
};

std::vector<Mark> marks_in(std::string_view text) {
  std::vector<Mark> out;
  for (const MaskKind& kind : kMaskKinds) {
    for (std::size_t at = text.find(kind.mask); at != std::string_view::npos;
         at = text.find(kind.mask, at + kind.mask.size())) {
      out.push_back({at, kind.mask.size()});
    }
  }
  return out;
}

// Where the masks of `view` (the masked view of `on_disk`) that are the
// file's own text stand: the file is masked again with its own masks
// replaced by stand-ins, and the stand-ins that come through are its own.
// Should that not give the view back exactly once they are put back, none
// counts as its own.
std::set<std::size_t> own_masks(std::string_view on_disk, std::string_view view) {
  std::string_view chosen[std::size(kMaskKinds)];
  for (std::size_t k = 0; k < std::size(kMaskKinds); ++k) {
    for (std::string_view stand_in : kMaskKinds[k].stand_ins) {
      if (on_disk.find(stand_in) == std::string_view::npos) {
        chosen[k] = stand_in;
        break;
      }
    }
    if (chosen[k].empty()) return {};
  }
  std::string shielded;
  shielded.reserve(on_disk.size());
  for (std::size_t i = 0; i < on_disk.size();) {
    std::size_t k = 0;
    while (k < std::size(kMaskKinds) && on_disk.compare(i, kMaskKinds[k].mask.size(), kMaskKinds[k].mask) != 0) ++k;
    if (k == std::size(kMaskKinds)) {
      shielded.push_back(on_disk[i++]);
      continue;
    }
    shielded.append(chosen[k]);
    i += kMaskKinds[k].mask.size();
  }
  const std::string shown = skill_file_masked_view(shielded);
  std::string restored;
  restored.reserve(view.size());
  std::set<std::size_t> own;
  for (std::size_t i = 0; i < shown.size();) {
    std::size_t k = 0;
    while (k < std::size(kMaskKinds) && shown.compare(i, chosen[k].size(), chosen[k]) != 0) ++k;
    if (k == std::size(kMaskKinds)) {
      restored.push_back(shown[i++]);
      continue;
    }
    own.insert(restored.size());
    restored.append(kMaskKinds[k].mask);
    i += chosen[k].size();
  }
  if (restored != view) return {};
  return own;
}

std::size_t common_prefix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

std::size_t common_suffix(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i < n && a[a.size() - 1 - i] == b[b.size() - 1 - i]) ++i;
  return i;
}

// The current file's mode and, when `want_text`, its bytes (at most one
// more than a read shows), or why the write must not replace it.
struct CurrentFile {
  mode_t mode = kNewSkillFileMode;
  std::string bytes;
};

core::Result<CurrentFile> current_file(const FileSpot& spot, bool want_text, core::FileSystem& files) {
  CurrentFile current;
  if (spot.parent.end != WalkEnd::reached) return current;  // its folder is still to be made
  const int dir = spot.parent.dir.get();
  struct stat st{};
  if (::fstatat(dir, spot.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return current;
  if (S_ISLNK(st.st_mode)) return std::unexpected(error(core::ErrorCode::forbidden, kAccessDenied));
  if (!S_ISREG(st.st_mode)) return current;
  current.mode = st.st_mode & 07777;
  if (!want_text) return current;
  auto fd = open_file_in(dir, spot.name, files);
  if (!fd && fd.error() == WalkEnd::link) return std::unexpected(error(core::ErrorCode::forbidden, kAccessDenied));
  if (!fd) return current;
  if (auto read = core::read_capped(fd->get(), kMaxSkillFileReadBytes)) current.bytes = std::move(read->bytes);
  return current;
}

// Makes the folders still missing above the file, each opened from the one
// above as it is made.
core::Result<void> make_missing_folders(FileSpot& spot, const std::vector<std::string>& names,
                                                         core::FileSystem& files) {
  const WalkEnd end = spot.parent.end;
  if (end == WalkEnd::reached) return {};
  if (end == WalkEnd::link) return std::unexpected(error(core::ErrorCode::forbidden, kAccessDenied));
  if (end == WalkEnd::wrong_kind)
    return std::unexpected(error(core::ErrorCode::unspecified, kCreateDirectory, ENOTDIR));
  if (end != WalkEnd::missing)
    return std::unexpected(error(core::ErrorCode::unspecified, kCreateDirectory, spot.parent.err));
  const std::span<const std::string> rest(names.data() + spot.parent.opened, names.size() - 1 - spot.parent.opened);
  FolderWalk made = open_folders(spot.parent.dir.get(), rest, true, files);
  if (made.end == WalkEnd::link) return std::unexpected(error(core::ErrorCode::forbidden, kAccessDenied));
  if (made.end == WalkEnd::wrong_kind) return std::unexpected(error(core::ErrorCode::unspecified, kCreateDirectory, ENOTDIR));
  if (made.end != WalkEnd::reached) return std::unexpected(error(core::ErrorCode::unspecified, kCreateDirectory, made.err));
  spot.parent = std::move(made);
  return {};
}

}  // namespace

core::Result<std::string> resolve_skill_dir(std::string_view skills_dir, std::string_view skill_name) {
  std::error_code ec;
  const fs::path root = fs::canonical(fs::path(skills_dir), ec);
  if (ec) return std::unexpected(error(core::ErrorCode::unspecified, "Failed to access skills root: ", ec.value()));
  const auto not_found = [&] {
    return std::unexpected(error(core::ErrorCode::not_found, "Skill not found: " + std::string(skill_name)));
  };
  // A decoded %00 would cut the name short at every system call.
  if (skill_name.find('\0') != std::string_view::npos) return not_found();
  const fs::path dir = fs::canonical(fs::path(skills_dir) / fs::path(skill_name), ec);
  if (ec) return not_found();
  if (!names_below(dir, root)) return std::unexpected(error(core::ErrorCode::forbidden, kAccessDenied));
  // The skills folder itself is no skill, even when it holds a SKILL.md: a
  // write there, or an uninstall of it, would reach every skill.
  if (dir == root) return not_found();
  struct stat st{};
  if (::stat(tovrin::skill_file(dir.string()).c_str(), &st) != 0) return not_found();
  return dir.string();
}

core::Result<void> collect_skill_files(std::vector<SkillFileEntry>& out, const std::string& base,
                                                        const std::string& dir, core::FileSystem& files) {
  core::UniqueFd fd(files.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0));
  if (!fd) return std::unexpected(error(core::ErrorCode::unspecified, kReadSkillFiles, errno));
  FileWalk walk{out, files};
  return walk.walk(std::move(fd), dir.size() > base.size() ? dir.substr(base.size() + 1) : std::string());
}

core::Result<SkillFileListing> list_skill_files(std::string_view skills_dir,
                                                                 std::string_view skill_name, core::FileSystem& files) {
  auto skill = open_skill(skills_dir, skill_name, kReadSkillFiles, files);
  if (!skill) return std::unexpected(std::move(skill.error()));
  SkillFileListing listing{core::utf8_lossy(skill->dir), {}};
  FileWalk walk{listing.files, files};
  if (auto walked = walk.walk(std::move(skill->fd), {}); !walked) return std::unexpected(std::move(walked.error()));
  return listing;
}

core::Result<SkillFileText> read_skill_file(std::string_view skills_dir, std::string_view skill_name,
                                                             std::string_view file_path, core::FileSystem& files) {
  auto skill = open_skill(skills_dir, skill_name, kAccessSkillPath, files);
  if (!skill) return std::unexpected(std::move(skill.error()));
  if (file_path.find('\0') != std::string_view::npos)
    return std::unexpected(error(core::ErrorCode::not_found, kFileNotFound));
  const auto below = path_below(skill->dir, file_path);
  if (!below) return std::unexpected(outside_read(skill->dir, file_path));
  auto read = read_opened(skill->fd.get(), *below, files);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->too_long) return std::unexpected(error(core::ErrorCode::too_large, kSkillFileTooLarge));
  if (!core::is_valid_utf8(read->bytes)) return std::unexpected(error(core::ErrorCode::not_found, kFileNotFound));
  return SkillFileText{core::utf8_lossy(joined_names(skill->dir, below->names)), std::move(read->bytes)};
}

std::string skill_file_masked_view(std::string_view content) {
  return redaction::redact_text(content, redaction::PathPolicy::None, true).text;
}

bool holds_masked_text(std::string_view content, std::string_view on_disk) {
  const std::vector<Mark> sent = marks_in(content);
  if (sent.empty()) return false;
  const std::string view = skill_file_masked_view(on_disk);
  const std::set<std::size_t> own = own_masks(on_disk, view);
  const std::size_t before = common_prefix(content, view);
  const std::size_t after = common_suffix(content, view);
  for (const Mark& mark : sent) {
    bool placed = false;
    if (mark.at + mark.length <= before) {
      if (!own.contains(mark.at)) return true;
      placed = true;
    }
    if (content.size() - mark.at <= after) {
      if (!own.contains(view.size() - (content.size() - mark.at))) return true;
      placed = true;
    }
    if (!placed) return true;
  }
  return false;
}

core::Result<std::string> write_skill_file(std::string_view skills_dir, std::string_view skill_name,
                                                            std::string_view file_path, std::string_view content,
                                                            core::FileSystem& files) {
  auto skill = open_skill(skills_dir, skill_name, kAccessSkillPath, files);
  if (!skill) return std::unexpected(std::move(skill.error()));
  if (file_path.find('\0') != std::string_view::npos)
    return std::unexpected(error(core::ErrorCode::forbidden, kAccessDenied));
  const auto below = path_below(skill->dir, file_path);
  if (!below) return std::unexpected(error(core::ErrorCode::forbidden, kAccessDenied));
  const std::string joined = (fs::path(skill->dir) / fs::path(file_path)).string();
  if (below->names.empty()) return std::unexpected(error(core::ErrorCode::unspecified, "Failed to write skill file: ", EISDIR));
  FileSpot spot = spot_of(skill->fd.get(), below->names, false, files);
  if (spot.parent.end == WalkEnd::link) return std::unexpected(error(core::ErrorCode::forbidden, kAccessDenied));
  const bool masks_sent = !marks_in(content).empty();
  auto current = current_file(spot, masks_sent, files);
  if (!current) return std::unexpected(std::move(current.error()));
  if (content.size() > kMaxSkillFileReadBytes)
    return std::unexpected(error(core::ErrorCode::too_large, kSkillFileTooLarge));
  if (masks_sent && holds_masked_text(content, current->bytes)) {
    return std::unexpected(error(core::ErrorCode::conflict, kMaskedTextRefused));
  }
  if (auto made = make_missing_folders(spot, below->names, files); !made)
    return std::unexpected(std::move(made.error()));
  core::AtomicWriteOptions options;
  options.mode = current->mode;
  options.flush = core::SyncKind::data;
  if (auto written = core::write_file_atomic_at(spot.parent.dir.get(), spot.name, content, options, joined);
      !written) {
    return std::unexpected(
        core::Error{"Failed to write skill file: " + error_text(written.error()), core::ErrorCode::unspecified});
  }
  return core::utf8_lossy(joined);
}

}  // namespace ombrel::skills
