#include "skills/skill_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "core/fs.hpp"
#include "core/process/spawn.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "redaction/registry.hpp"

namespace ombrel::skills {

namespace fs = std::filesystem;

namespace {

// A file already holding masks is read this far to count them; the body
// limit keeps what is sent back well below it.
constexpr std::size_t kMaskCountReadCap = 8 * 1024 * 1024;
// Years 1 to 9999: what the time text can write.
constexpr std::int64_t kFirstWritableSecond = -62'135'596'800;
constexpr std::int64_t kLastWritableSecond = 253'402'300'799;

http::ApiError error(std::uint16_t status, std::string_view prefix, int err) {
  return http::ApiError{status, std::string(prefix) + core::process::os_error_text(err)};
}

http::ApiError error(std::uint16_t status, std::string_view message) {
  return http::ApiError{status, std::string(message)};
}

std::string error_text(const core::Error& e) {
  return e.errno_value != 0 ? core::process::os_error_text(e.errno_value) : e.message;
}

// Whether `path` is `root` or below it, component by component.
bool lies_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

std::expected<fs::path, http::ApiError> resolve_again(const std::string& dir) {
  std::error_code ec;
  fs::path real = fs::canonical(dir, ec);
  if (ec) return std::unexpected(error(500, "Failed to access skill path: ", ec.value()));
  return real;
}

std::string time_text(const struct timespec& t) {
  if (t.tv_sec < kFirstWritableSecond || t.tv_sec > kLastWritableSecond || t.tv_nsec < 0 ||
      t.tv_nsec >= 1'000'000'000) {
    return {};
  }
  const auto at = std::chrono::sys_seconds(std::chrono::seconds(t.tv_sec)) + std::chrono::nanoseconds(t.tv_nsec);
  return core::format_time_text(core::DateTime::from_time_point(at));
}

SkillFileEntry entry_of(const std::string& base, const std::string& path, std::string_view name,
                        const struct stat& st) {
  SkillFileEntry e;
  e.mtime = time_text(st.st_mtim);
  e.name = core::utf8_lossy(name);
  std::string relative = path.size() > base.size() ? path.substr(base.size() + 1) : std::string();
  if (core::is_valid_utf8(relative)) {
    std::replace(relative.begin(), relative.end(), '\\', '/');
    e.relative_path = std::move(relative);
  }
  e.size = static_cast<std::uint64_t>(st.st_size);
  return e;
}

struct FileWalk {
  std::vector<SkillFileEntry>& out;
  const std::string& base;
  std::size_t met = 0;

  std::expected<void, http::ApiError> walk(const std::string& dir) {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(dir.c_str()), &::closedir);
    if (!listing) return std::unexpected(error(500, "Failed to read skill files: ", errno));
    while (true) {
      errno = 0;
      const struct dirent* entry = ::readdir(listing.get());
      if (entry == nullptr) break;
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      if (++met > kMaxSkillFileEntries) return std::unexpected(error(500, kTooManyEntries));
      const std::string path = dir + "/" + std::string(name);
      struct stat st{};
      if (::lstat(path.c_str(), &st) != 0) return std::unexpected(error(500, "Failed to stat skill file: ", errno));
      if (S_ISDIR(st.st_mode)) {
        if (auto inner = walk(path); !inner) return inner;
        continue;
      }
      out.push_back(entry_of(base, path, name, st));
    }
    if (errno != 0) return std::unexpected(error(500, "Failed to read skill files: ", errno));
    return {};
  }
};

// Where `parent` lies: its longest existing leading part resolved through
// the file system, the rest applied by name ("." dropped, ".." taking off
// the part before it). Nothing when the existing part cannot be resolved (a
// dangling link, no access).
std::optional<fs::path> resolve_parent(const fs::path& parent) {
  fs::path existing = parent;
  std::vector<fs::path> rest;
  struct stat st{};
  while (::lstat(existing.c_str(), &st) != 0) {
    if ((errno != ENOENT && errno != ENOTDIR) || !existing.has_relative_path()) return std::nullopt;
    rest.push_back(existing.filename());
    existing = existing.parent_path();
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(existing, ec);
  if (ec) return std::nullopt;
  for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
    if (it->empty() || *it == ".") continue;
    if (*it == "..") {
      resolved = resolved.parent_path();
    } else {
      resolved /= *it;
    }
  }
  return resolved;
}

std::size_t count_of(std::string_view text, std::string_view mark) {
  std::size_t n = 0;
  for (std::size_t at = text.find(mark); at != std::string_view::npos; at = text.find(mark, at + mark.size())) ++n;
  return n;
}

// The current file's bytes, when it is a regular file that can be read.
std::string current_content(const fs::path& target) {
  auto text = core::read_file(target, kMaskCountReadCap);
  return text ? std::move(*text) : std::string();
}

// The target as the write sees it: a trailing separator names the folder
// entry before it.
fs::path write_target(const std::string& dir, std::string_view file_path) {
  fs::path target = fs::path(dir) / fs::path(file_path);
  while (!target.has_filename() && target.has_relative_path()) target = target.parent_path();
  return target;
}

std::expected<void, http::ApiError> check_write_target(const fs::path& real_dir, const fs::path& target) {
  const fs::path parent = target.has_parent_path() ? target.parent_path() : target;
  const auto where = resolve_parent(parent);
  if (!where || !lies_within(*where, real_dir)) return std::unexpected(error(403, kAccessDenied));
  struct stat st{};
  if (::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(error(403, kAccessDenied));
  return {};
}

mode_t mode_to_keep(const fs::path& target) {
  struct stat st{};
  if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return kNewSkillFileMode;
}

}  // namespace

std::expected<std::string, http::ApiError> resolve_skill_dir(std::string_view skills_dir, std::string_view skill_name) {
  std::error_code ec;
  const fs::path root = fs::canonical(fs::path(skills_dir), ec);
  if (ec) return std::unexpected(error(500, "Failed to access skills root: ", ec.value()));
  const auto not_found = [&] { return std::unexpected(error(404, "Skill not found: " + std::string(skill_name))); };
  // A decoded %00 would cut the name short at every system call.
  if (skill_name.find('\0') != std::string_view::npos) return not_found();
  const fs::path dir = fs::canonical(fs::path(skills_dir) / fs::path(skill_name), ec);
  if (ec) return not_found();
  if (!lies_within(dir, root)) return std::unexpected(error(403, kAccessDenied));
  // The skills folder itself is no skill, even when it holds a SKILL.md: a
  // write there, or an uninstall of it, would reach every skill.
  if (dir == root) return not_found();
  struct stat st{};
  if (::stat((dir / "SKILL.md").c_str(), &st) != 0) return not_found();
  return dir.string();
}

std::expected<void, http::ApiError> collect_skill_files(std::vector<SkillFileEntry>& out, const std::string& base,
                                                        const std::string& dir) {
  FileWalk walk{out, base};
  return walk.walk(dir);
}

std::expected<SkillFileListing, http::ApiError> list_skill_files(std::string_view skills_dir,
                                                                 std::string_view skill_name) {
  auto dir = resolve_skill_dir(skills_dir, skill_name);
  if (!dir) return std::unexpected(std::move(dir.error()));
  SkillFileListing listing{std::move(*dir), {}};
  if (auto walked = collect_skill_files(listing.files, listing.dir, listing.dir); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  listing.dir = core::utf8_lossy(listing.dir);
  return listing;
}

std::expected<SkillFileText, http::ApiError> read_skill_file(std::string_view skills_dir, std::string_view skill_name,
                                                             std::string_view file_path) {
  auto dir = resolve_skill_dir(skills_dir, skill_name);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto real_dir = resolve_again(*dir);
  if (!real_dir) return std::unexpected(std::move(real_dir.error()));
  std::error_code ec;
  if (file_path.find('\0') != std::string_view::npos) return std::unexpected(error(404, kFileNotFound));
  const fs::path target = fs::canonical(fs::path(*dir) / fs::path(file_path), ec);
  if (ec) return std::unexpected(error(404, kFileNotFound));
  if (!lies_within(target, *real_dir)) return std::unexpected(error(403, kAccessDenied));
  // Only a regular file is opened, and without blocking: a FIFO planted in
  // the skill neither hangs the request nor is read.
  auto fd = core::open_regular_file(target, O_RDONLY, 0);
  if (!fd) return std::unexpected(error(404, kFileNotFound));
  auto read = core::read_capped(fd->get(), kMaxSkillFileReadBytes);
  if (!read) return std::unexpected(error(404, kFileNotFound));
  if (read->too_long) return std::unexpected(error(413, kSkillFileTooLarge));
  if (!core::is_valid_utf8(read->bytes)) return std::unexpected(error(404, kFileNotFound));
  return SkillFileText{core::utf8_lossy(target.string()), std::move(read->bytes)};
}

bool holds_masked_text(std::string_view content, std::string_view on_disk) {
  for (std::string_view mark : {redaction::kRedactedMarker, redaction::kLimitExceededText}) {
    const std::size_t sent = count_of(content, mark);
    if (sent > 0 && sent > count_of(on_disk, mark)) return true;
  }
  return false;
}

std::expected<std::string, http::ApiError> write_skill_file(std::string_view skills_dir, std::string_view skill_name,
                                                            std::string_view file_path, std::string_view content) {
  auto dir = resolve_skill_dir(skills_dir, skill_name);
  if (!dir) return std::unexpected(std::move(dir.error()));
  auto real_dir = resolve_again(*dir);
  if (!real_dir) return std::unexpected(std::move(real_dir.error()));
  if (file_path.find('\0') != std::string_view::npos) return std::unexpected(error(403, kAccessDenied));
  const fs::path target = write_target(*dir, file_path);
  if (auto allowed = check_write_target(*real_dir, target); !allowed) return std::unexpected(allowed.error());
  if (holds_masked_text(content, {}) && holds_masked_text(content, current_content(target))) {
    return std::unexpected(error(409, kMaskedTextRefused));
  }
  std::error_code ec;
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(error(500, "Failed to create directory: ", ec.value()));
  core::AtomicWriteOptions options;
  options.mode = mode_to_keep(target);
  options.flush = core::SyncKind::data;
  if (auto written = core::write_file_atomic(target, content, options); !written) {
    return std::unexpected(http::ApiError{500, "Failed to write skill file: " + error_text(written.error())});
  }
  return core::utf8_lossy((fs::path(*dir) / fs::path(file_path)).string());
}

}  // namespace ombrel::skills
