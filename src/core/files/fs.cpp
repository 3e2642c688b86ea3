#include "core/files/fs.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <utility>
#include <vector>

#include "core/crypto/crypto.hpp"
#include "core/text/encoding.hpp"
#include "core/files/fs_install.hpp"
#include "core/files/fs_temp.hpp"
#include "core/text/text.hpp"

namespace fs = std::filesystem;

namespace ombrel::core {

ErrorCode error_code_for_errno(int err) {
  switch (err) {
    case 0:
      return ErrorCode::unspecified;
    case ENOENT:
    case ENOTDIR:
      return ErrorCode::not_found;
    case EEXIST:
    case ENOTEMPTY:
      return ErrorCode::exists;
    case EACCES:
    case EPERM:
    case EROFS:
      return ErrorCode::permission;
    case EINVAL:
    case ENAMETOOLONG:
    case ELOOP:
    case EISDIR:
    case EFBIG:
      return ErrorCode::invalid_input;
    case ETIMEDOUT:
      return ErrorCode::timeout;
    case ECANCELED:
    case EINTR:
      return ErrorCode::cancelled;
    case EAGAIN:
    case EBUSY:
    case EMFILE:
    case ENFILE:
      return ErrorCode::unavailable;
    default:
      return ErrorCode::io;
  }
}

// ---------------------------------------------------------------------------
// The seam.

int RealFileSystem::open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int RealFileSystem::openat(int dir_fd, const char* name, int flags, mode_t mode) {
  return ::openat(dir_fd, name, flags, mode);
}
ssize_t RealFileSystem::read(int fd, void* buf, std::size_t n) { return ::read(fd, buf, n); }
ssize_t RealFileSystem::write(int fd, const void* buf, std::size_t n) { return ::write(fd, buf, n); }
int RealFileSystem::sync(int fd, SyncKind kind) { return kind == SyncKind::data ? ::fdatasync(fd) : ::fsync(fd); }
int RealFileSystem::renameat(int from_dir, const char* from, int to_dir, const char* to) {
  return ::renameat(from_dir, from, to_dir, to);
}
int RealFileSystem::ftruncate(int fd, off_t length) { return ::ftruncate(fd, length); }
int RealFileSystem::fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int RealFileSystem::fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int RealFileSystem::stat(const char* path, struct stat* st) { return ::stat(path, st); }
int RealFileSystem::unlinkat(int dir_fd, const char* name, int flags) { return ::unlinkat(dir_fd, name, flags); }
int RealFileSystem::close(int fd) { return ::close(fd); }

namespace {

RealFileSystem& real_file_system() {
  // Never destroyed: file work may still run on pool threads at exit.
  static auto* real = new RealFileSystem;
  return *real;
}

std::atomic<FileSystem*> g_file_system{nullptr};

}  // namespace

FileSystem& file_system() {
  FileSystem* installed = g_file_system.load(std::memory_order_acquire);
  return installed != nullptr ? *installed : real_file_system();
}

namespace detail {

FileSystem* install_file_system(FileSystem* fs) { return g_file_system.exchange(fs, std::memory_order_acq_rel); }

}  // namespace detail

// ---------------------------------------------------------------------------
// Descriptors and whole-buffer I/O.

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) (void)file_system().close(fd_);
  fd_ = fd;
}

int UniqueFd::close_checked() {
  const int fd = release();
  if (fd < 0) return EBADF;
  return file_system().close(fd) == 0 ? 0 : errno;
}

std::string errno_text(int err) { return std::generic_category().message(err); }

Result<void> write_all(int fd, std::string_view data) {
  FileSystem& fsys = file_system();
  while (!data.empty()) {
    const ssize_t n = fsys.write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return fail_errno(errno_text(err), err);
    }
    if (n == 0) return fail("failed to write whole buffer", ErrorCode::io);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void> flush_file(int fd, SyncKind kind) {
  FileSystem& fsys = file_system();
  while (fsys.sync(fd, kind) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    return fail_errno(errno_text(err), err);
  }
  return {};
}

Result<void> remove_file(const fs::path& path) {
  if (file_system().unlinkat(AT_FDCWD, path.c_str(), 0) != 0) {
    const int err = errno;
    return fail_errno(errno_text(err), err);
  }
  return {};
}

Result<void> sync_folder(const fs::path& dir) {
  FileSystem& fsys = file_system();
  UniqueFd fd(fsys.open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!fd) {
    const int err = errno;
    return fail_errno(errno_text(err), err);
  }
  while (fsys.sync(fd.get(), SyncKind::folder) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL) return {};
    const int err = errno;
    return fail_errno(errno_text(err), err);
  }
  return {};
}

namespace {

std::unexpected<Error> fail_at(const fs::path& path, std::string_view step, int err, AtomicWriteStep at,
                               AtomicWriteStep* failed_step) {
  if (failed_step != nullptr) *failed_step = at;
  return fail_errno("cannot write " + path.string() + ": " + std::string(step) + ": " + errno_text(err), err);
}

std::unexpected<Error> fail_at(const fs::path& path, std::string_view step, const Error& e, AtomicWriteStep at,
                               AtomicWriteStep* failed_step) {
  if (failed_step != nullptr) *failed_step = at;
  return fail("cannot write " + path.string() + ": " + std::string(step) + ": " + e.message, e.code, e.errno_value);
}

bool within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

Result<std::string> real_path(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return fail_errno(errno_text(errno), errno);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Atomic replacement.

Result<StagedFile> StagedFile::stage(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options,
                                     AtomicWriteStep* failed_step) {
  const std::string_view pieces[] = {bytes};
  return stage(path, pieces, options, failed_step);
}

Result<StagedFile> StagedFile::stage(const fs::path& path, std::span<const std::string_view> pieces,
                                     const AtomicWriteOptions& options, AtomicWriteStep* failed_step) {
  if (!path.has_filename()) {
    if (failed_step != nullptr) *failed_step = AtomicWriteStep::open_folder;
    return fail("cannot write " + path.string() + ": not a file path", ErrorCode::invalid_input);
  }
  StagedFile out;
  out.target_ = path;
  out.options_ = options;
  out.name_ = path.filename().string();
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  out.registered_dir_ = dir;

  // Everything happens relative to one open folder, so a folder renamed or
  // swapped for a link half-way cannot redirect the temp file or the rename.
  out.dir_.reset(file_system().open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!out.dir_) return fail_at(path, "open folder", errno, AtomicWriteStep::open_folder, failed_step);
  if (auto written = out.create_and_write(pieces, failed_step); !written) return std::unexpected(written.error());
  return out;
}

Result<StagedFile> StagedFile::stage_at(int dir_fd, std::string_view name, std::span<const std::string_view> pieces,
                                        const AtomicWriteOptions& options, const fs::path& shown,
                                        AtomicWriteStep* failed_step) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    if (failed_step != nullptr) *failed_step = AtomicWriteStep::open_folder;
    return fail("cannot write " + shown.string() + ": not a file name", ErrorCode::invalid_input);
  }
  StagedFile out;
  out.target_ = shown;
  out.options_ = options;
  out.name_ = std::string(name);
  // A descriptor of its own, so the caller's may close while this one is
  // staged.
  out.dir_.reset(file_system().openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  if (!out.dir_) return fail_at(shown, "open folder", errno, AtomicWriteStep::open_folder, failed_step);
  // The registry removes by path: through this descriptor's own entry it
  // reaches the folder held, not what its old path names now.
  out.registered_dir_ = fs::path("/proc/self/fd") / std::to_string(out.dir_.get());
  if (auto written = out.create_and_write(pieces, failed_step); !written) return std::unexpected(written.error());
  return out;
}

Result<void> StagedFile::create_and_write(std::span<const std::string_view> pieces, AtomicWriteStep* failed_step) {
  FileSystem& fsys = file_system();
  const fs::path& path = target_;
  if (!options_.temp_name.empty()) {
    if (options_.temp_name.find('/') != std::string::npos || options_.temp_name == "." || options_.temp_name == "..") {
      if (failed_step != nullptr) *failed_step = AtomicWriteStep::create_temp;
      return fail("cannot write " + path.string() + ": temporary name is not a file name", ErrorCode::invalid_input);
    }
    temp_name_ = options_.temp_name;
    file_.reset(fsys.openat(dir_.get(), temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0600));
    if (!file_) {
      const int err = errno;
      temp_name_.clear();
      return fail_at(path, "create temporary file", err, AtomicWriteStep::create_temp, failed_step);
    }
  }
  // Keep the temp name within NAME_MAX however long the target name is.
  const std::string stem(truncate_bytes(name_, 200));
  for (int attempt = 0; attempt < 16 && !file_; ++attempt) {
    unsigned char rnd[8];
    if (!try_random_bytes(rnd)) {
      if (failed_step != nullptr) *failed_step = AtomicWriteStep::create_temp;
      return fail("cannot write " + path.string() + ": secure random generator failed", ErrorCode::unavailable);
    }
    temp_name_ = (options_.temp_prefix.empty() ? "." + stem + ".tmp-" : options_.temp_prefix) +
                 hex_encode({reinterpret_cast<const char*>(rnd), sizeof rnd});
    // Known until it is renamed or removed, so that a process that ends at
    // once can still take it away.
    file_.reset(create_staged_file(registered_dir_ / temp_name_, [&] {
      return fsys.openat(dir_.get(), temp_name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    }));
    if (!file_ && errno == ECANCELED) {
      temp_name_.clear();
      if (failed_step != nullptr) *failed_step = AtomicWriteStep::create_temp;
      return fail("cannot write " + path.string() + ": the process is ending", ErrorCode::unavailable);
    }
    if (!file_ && errno != EEXIST) {
      const int err = errno;
      temp_name_.clear();
      return fail_at(path, "create temporary file", err, AtomicWriteStep::create_temp, failed_step);
    }
  }
  if (!file_) {
    temp_name_.clear();
    return fail_at(path, "create temporary file", EEXIST, AtomicWriteStep::create_temp, failed_step);
  }
  // The open mode went through the umask; set the one asked for explicitly.
  if (fsys.fchmod(file_.get(), options_.mode & 07777) != 0) {
    return fail_at(path, "set mode", errno, AtomicWriteStep::set_mode, failed_step);
  }
  for (std::string_view piece : pieces) {
    if (auto r = write_all(file_.get(), piece); !r) {
      return fail_at(path, "write", r.error(), AtomicWriteStep::write, failed_step);
    }
  }
  return {};
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)),
      registered_dir_(std::move(other.registered_dir_)),
      name_(std::move(other.name_)),
      temp_name_(std::exchange(other.temp_name_, {})),
      dir_(std::move(other.dir_)),
      file_(std::move(other.file_)),
      options_(other.options_),
      done_(std::exchange(other.done_, true)) {}

StagedFile::~StagedFile() {
  if (!done_) discard();
}

void StagedFile::discard() {
  file_.reset();
  if (!done_ && !temp_name_.empty() && dir_) {
    (void)file_system().unlinkat(dir_.get(), temp_name_.c_str(), 0);
    unregister_staged_file(registered_dir_ / temp_name_);
  }
  done_ = true;
}

Result<void> StagedFile::commit(AtomicWriteStep* failed_step) {
  if (done_ || !file_) {
    if (failed_step != nullptr) *failed_step = AtomicWriteStep::flush;
    return fail("cannot write " + target_.string() + ": nothing staged", ErrorCode::invalid_input);
  }
  if (auto r = flush_file(file_.get(), options_.flush); !r) {
    discard();
    return fail_at(target_, "flush to disk", r.error(), AtomicWriteStep::flush, failed_step);
  }
  if (const int err = file_.close_checked(); err != 0) {
    discard();
    return fail_at(target_, "close", err, AtomicWriteStep::close, failed_step);
  }
  if (file_system().renameat(dir_.get(), temp_name_.c_str(), dir_.get(), name_.c_str()) != 0) {
    const int err = errno;
    discard();
    return fail_at(target_, "rename over the target", err, AtomicWriteStep::rename, failed_step);
  }
  unregister_staged_file(registered_dir_ / temp_name_);
  done_ = true;
  if (!options_.sync_folder) return {};

  // The rename is durable only once the folder is synced. Some file systems
  // cannot sync a folder at all (EINVAL); nothing more can be done there.
  FileSystem& fsys = file_system();
  while (fsys.sync(dir_.get(), SyncKind::folder) != 0) {
    if (errno == EINTR) continue;
    if (errno == EINVAL) break;
    return fail_at(target_, "flush folder after rename (new contents are in place)", errno,
                   AtomicWriteStep::sync_folder, failed_step);
  }
  return {};
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, const AtomicWriteOptions& options,
                               AtomicWriteStep* failed_step) {
  auto staged = StagedFile::stage(path, bytes, options, failed_step);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return staged->commit(failed_step);
}

Result<void> write_file_atomic(const fs::path& path, std::span<const std::string_view> pieces,
                               const AtomicWriteOptions& options, AtomicWriteStep* failed_step) {
  auto staged = StagedFile::stage(path, pieces, options, failed_step);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return staged->commit(failed_step);
}

Result<void> write_file_atomic_at(int dir_fd, std::string_view name, std::string_view bytes,
                                  const AtomicWriteOptions& options, const fs::path& shown,
                                  AtomicWriteStep* failed_step) {
  const std::string_view pieces[] = {bytes};
  auto staged = StagedFile::stage_at(dir_fd, name, pieces, options, shown, failed_step);
  if (!staged) return std::unexpected(std::move(staged.error()));
  return staged->commit(failed_step);
}

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode,
                               AtomicWriteStep* failed_step) {
  AtomicWriteOptions options;
  options.mode = mode;
  return write_file_atomic(path, bytes, options, failed_step);
}

Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
  return write_file_atomic(path, bytes, mode_t{0600});
}

// ---------------------------------------------------------------------------
// Appends.

Result<void> append_file(const fs::path& path, std::string_view bytes, const AppendOptions& options) {
  FileSystem& fsys = file_system();
  const int flags = O_WRONLY | O_APPEND | O_CREAT | (options.no_follow ? O_NOFOLLOW : 0);
  auto opened = open_regular_file(path, flags, options.mode & 07777);
  if (!opened) return std::unexpected(std::move(opened.error()));
  UniqueFd fd = std::move(*opened);
  struct stat st{};
  if (fsys.fstat(fd.get(), &st) == 0 && (st.st_mode & 07777) != (options.mode & 07777)) {
    if (fsys.fchmod(fd.get(), options.mode & 07777) != 0) return fail_errno(errno_text(errno), errno);
  }
  if (auto r = write_all(fd.get(), bytes); !r) return r;
  if (options.flush) {
    if (auto r = flush_file(fd.get(), SyncKind::data); !r) return r;
  }
  if (const int err = fd.close_checked(); err != 0) return fail_errno(errno_text(err), err);
  return {};
}

// ---------------------------------------------------------------------------
// Folders.

namespace {

// Sets the mode of the folder behind an O_PATH descriptor. fchmod refuses
// O_PATH descriptors, and a plain descriptor cannot be opened on a folder
// whose mode is 0000 (what mkdir gives under a umask of 0777); going through
// /proc reaches exactly the inode that was checked, never a link swapped in.
int chmod_path_fd(int fd, const fs::path& path, mode_t mode) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::chmod(proc.c_str(), mode) == 0) return 0;
  if (errno != ENOENT) return -1;
  // No /proc: fall back to a descriptor that fchmod accepts.
  UniqueFd plain(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!plain) return -1;
  return ::fchmod(plain.get(), mode);
}

std::unexpected<Error> not_private(const std::string& shown, bool is_link) {
  return is_link ? fail(shown + " is a symbolic link; refusing it as a private folder", ErrorCode::invalid_input, ELOOP)
                 : fail(shown + " exists and is not a folder", ErrorCode::exists, EEXIST);
}

std::unexpected<Error> fail_sys(std::string what, int err) { return fail_errno(what + ": " + errno_text(err), err); }

}  // namespace

Result<void> ensure_private_dir(const fs::path& path_in, ExistingDir existing) {
  fs::path path = path_in;
  if (path.has_relative_path() && !path.has_filename()) path = path.parent_path();  // trailing '/'
  if (path.empty()) return fail("cannot use an empty path as a private folder", ErrorCode::invalid_input);
  const std::string shown = path.string();

  // Missing parents are created private as well: under a strict umask a
  // parent made with the umask's mode could not even be entered.
  std::vector<fs::path> missing;
  struct stat st{};
  for (fs::path p = path.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail_sys("cannot inspect " + p.string(), errno);
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      UniqueFd made(::open(it->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!made || chmod_path_fd(made.get(), *it, 0700) != 0) return fail_sys("cannot create " + it->string(), errno);
    } else if (errno != EEXIST) {
      return fail_sys("cannot create " + it->string(), errno);
    }
  }

  bool created = false;
  if (::lstat(path.c_str(), &st) == 0) {
    if (existing == ExistingDir::leave) {
      // A link to a folder is as good as the folder here.
      if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return fail_sys("cannot inspect " + shown, errno);
      if (!S_ISDIR(st.st_mode)) return not_private(shown, false);
      return {};
    }
    if (!S_ISDIR(st.st_mode)) return not_private(shown, S_ISLNK(st.st_mode));
  } else if (errno == ENOENT) {
    // EEXIST means someone else created it meanwhile; it is checked below.
    if (::mkdir(path.c_str(), 0700) == 0) {
      created = true;
    } else if (errno != EEXIST) {
      return fail_sys("cannot create " + shown, errno);
    }
  } else {
    return fail_sys("cannot inspect " + shown, errno);
  }

  // Open without following a link so the folder that gets the mode is the
  // one that was checked. O_PATH needs no permission on the folder itself.
  UniqueFd dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int e = errno;
    if (e == ELOOP || e == ENOTDIR) {
      if (existing == ExistingDir::leave && !created) return {};
      return not_private(shown, ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    }
    return fail_sys("cannot open " + shown, e);
  }
  if (::fstat(dir.get(), &st) != 0) return fail_sys("cannot inspect " + shown, errno);
  if (existing == ExistingDir::leave && !created) return {};
  if ((st.st_mode & 07777) != 0700 && chmod_path_fd(dir.get(), path, 0700) != 0) {
    return fail_sys("cannot make " + shown + " private (mode 0700)", errno);
  }
  return {};
}

// ---------------------------------------------------------------------------
// Reading.

namespace {

// The check's own fstat is handed back, so a reader sizes its buffer without
// asking again.
Result<UniqueFd> open_regular_file_stat(const fs::path& path, int flags, mode_t mode, struct stat& st) {
  FileSystem& fsys = file_system();
  UniqueFd fd(fsys.open(path.c_str(), flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, mode));
  if (!fd) return fail_errno(errno_text(errno), errno);
  if (fsys.fstat(fd.get(), &st) != 0) return fail_errno(errno_text(errno), errno);
  if (!S_ISREG(st.st_mode)) return fail(std::string(kNotRegularFile), ErrorCode::invalid_input);
  return fd;
}

}  // namespace

Result<UniqueFd> open_regular_file(const fs::path& path, int flags, mode_t mode) {
  struct stat st{};
  return open_regular_file_stat(path, flags, mode, st);
}

std::size_t size_hint_of(int fd) {
  struct stat st{};
  if (file_system().fstat(fd, &st) == 0 && st.st_size > 0) return static_cast<std::size_t>(st.st_size);
  return 0;
}

Result<CappedRead> read_capped(int fd, std::size_t cap, std::size_t size_hint) {
  FileSystem& fsys = file_system();
  CappedRead out;
  const std::size_t limit = cap == static_cast<std::size_t>(-1) ? cap : cap + 1;
  // The buffer grows without being zeroed first: the reads fill it, and
  // zeroing tens of megabytes only to overwrite them costs a pass of its own.
  // A buffer of megabytes asks for huge pages: filling fresh memory a small
  // page at a time costs about as much as the read's copy. The advice is a
  // hint; where it is refused the read goes on the same.
  const auto grow_to = [&out](std::size_t size) {
    out.bytes.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
    constexpr std::size_t kHugePageWorthIt = std::size_t{4} << 20;
    constexpr std::uintptr_t kPage = 4096;
    if (size >= kHugePageWorthIt) {
      const auto first = reinterpret_cast<std::uintptr_t>(out.bytes.data());
      const std::uintptr_t start = (first + kPage - 1) & ~(kPage - 1);
      const std::uintptr_t end = (first + size) & ~(kPage - 1);
      if (end > start) ::madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
    }
  };
  grow_to(std::min(limit, std::max<std::size_t>(size_hint + 1, 4096)));
  std::size_t have = 0;
  for (;;) {
    if (have == out.bytes.size()) {
      if (have >= limit) break;
      grow_to(std::min(limit, have * 2));
    }
    const ssize_t n = fsys.read(fd, out.bytes.data() + have, out.bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_errno(errno_text(errno), errno);
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.bytes.resize(have);
  out.too_long = have > cap;
  return out;
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  const std::string shown = path.string();
  struct stat st{};
  auto fd = open_regular_file_stat(path, O_RDONLY, 0, st);
  if (!fd) return fail("cannot read " + shown + ": " + fd.error().message, fd.error().code, fd.error().errno_value);
  const auto too_large = [&] {
    return fail("cannot read " + shown + ": larger than " + std::to_string(max_bytes) + " bytes",
                ErrorCode::invalid_input, EFBIG);
  };
  std::size_t hint = 0;
  if (st.st_size > 0) {
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
    hint = static_cast<std::size_t>(st.st_size);
  }
  auto read = read_capped(fd->get(), max_bytes, hint);
  if (!read) return fail_sys("cannot read " + shown, read.error().errno_value);
  if (read->too_long) return too_large();
  return std::move(read->bytes);
}

Result<std::string> read_file_head(const fs::path& path, std::size_t max_bytes) {
  FileSystem& fsys = file_system();
  const std::string shown = path.string();
  struct stat st{};
  auto opened = open_regular_file_stat(path, O_RDONLY, 0, st);
  if (!opened) {
    return fail("cannot read " + shown + ": " + opened.error().message, opened.error().code, opened.error().errno_value);
  }
  UniqueFd fd = std::move(*opened);
  std::string out;
  out.reserve(std::min<std::size_t>(static_cast<std::size_t>(std::max<off_t>(st.st_size, 0)), max_bytes));
  char buf[65536];
  while (out.size() < max_bytes) {
    const std::size_t want = std::min(sizeof buf, max_bytes - out.size());
    const ssize_t n = fsys.read(fd.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_sys("cannot read " + shown, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

Result<fs::path> safe_join(const fs::path& root, std::string_view relative) {
  if (relative.find('\0') != std::string_view::npos) return fail("path contains a NUL byte");
  if (!relative.empty() && relative.front() == '/') return fail("absolute paths are not allowed");

  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= relative.size()) {
    std::size_t end = relative.find('/', start);
    if (end == std::string_view::npos) end = relative.size();
    const std::string_view seg = relative.substr(start, end - start);
    if (seg == "..") return fail("'..' is not allowed in a path");
    if (!seg.empty() && seg != ".") segments.push_back(seg);
    start = end + 1;
  }

  auto root_real = real_path(root);
  if (!root_real) return fail("cannot resolve root " + root.string() + ": " + root_real.error().message);

  fs::path joined = root;
  for (auto seg : segments) joined /= fs::path(std::string(seg));

  // Walk what exists, resolving every link, and make sure each one lands
  // inside the root. The first missing part ends the walk: nothing below it
  // can be a link yet.
  std::string current = *root_real;
  for (auto seg : segments) {
    std::string candidate = current == "/" ? "/" + std::string(seg) : current + "/" + std::string(seg);
    struct stat st{};
    if (::lstat(candidate.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) break;
      return fail("cannot inspect " + candidate + ": " + errno_text(errno));
    }
    if (S_ISLNK(st.st_mode)) {
      auto target = real_path(candidate);
      if (!target) return fail("path passes through a symbolic link that cannot be resolved");
      if (!within(*target, *root_real)) return fail("path leaves the root through a symbolic link");
      candidate = std::move(*target);
    }
    current = std::move(candidate);
  }
  return joined;
}

}  // namespace ombrel::core
