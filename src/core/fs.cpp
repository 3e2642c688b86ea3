#include "core/fs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/crypto.hpp"
#include "core/encoding.hpp"
#include "core/text.hpp"

namespace fs = std::filesystem;

namespace ombrel::core {
namespace {

std::string reason(int err) { return std::generic_category().message(err); }

std::unexpected<Error> fail_at(const fs::path& path, std::string_view step, int err) {
  return fail("cannot write " + path.string() + ": " + std::string(step) + ": " + reason(err));
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }
  // Closes and reports the result: close(2) can be where a deferred write
  // error shows up.
  int close_checked() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view data, int& err) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

bool within(const std::string& path, const std::string& root) {
  if (root == "/") return true;
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == '/');
}

Result<std::string> real_path(const fs::path& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return fail(reason(errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace

Result<void> write_file_atomic(const fs::path& path, std::string_view bytes, mode_t mode) {
  if (!path.has_filename()) return fail("cannot write " + path.string() + ": not a file path");
  const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const std::string name = path.filename().string();

  // Everything happens relative to one open folder, so a folder renamed or
  // swapped for a link half-way cannot redirect the temp file or the rename.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd) return fail_at(path, "open folder", errno);

  // Keep the temp name within NAME_MAX however long the target name is.
  const std::string stem(truncate_bytes(name, 200));
  std::string temp_name;
  Fd file;
  for (int attempt = 0; attempt < 16 && !file; ++attempt) {
    unsigned char rnd[8];
    if (!try_random_bytes(rnd)) return fail("cannot write " + path.string() + ": secure random generator failed");
    temp_name = "." + stem + ".tmp-" + hex_encode({reinterpret_cast<const char*>(rnd), sizeof rnd});
    file.reset(::openat(dir_fd.get(), temp_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file && errno != EEXIST) return fail_at(path, "create temporary file", errno);
  }
  if (!file) return fail_at(path, "create temporary file", EEXIST);

  bool committed = false;
  struct TempCleanup {
    int dir;
    const std::string& name;
    const bool& committed;
    ~TempCleanup() {
      if (!committed) ::unlinkat(dir, name.c_str(), 0);
    }
  } cleanup{dir_fd.get(), temp_name, committed};

  // The open mode went through the umask; set the one asked for explicitly.
  if (::fchmod(file.get(), mode & 07777) != 0) return fail_at(path, "set mode", errno);

  int err = 0;
  if (!write_all(file.get(), bytes, err)) return fail_at(path, "write", err);

  // macOS needs fcntl(F_FULLFSYNC) for the data to reach stable storage;
  // there is no such call on Linux, where fsync already asks the device to
  // flush its write cache, so fsync is the equivalent.
  if (::fsync(file.get()) != 0) return fail_at(path, "flush to disk", errno);
  if (file.close_checked() != 0) return fail_at(path, "close", errno);

  if (::renameat(dir_fd.get(), temp_name.c_str(), dir_fd.get(), name.c_str()) != 0) {
    return fail_at(path, "rename over the target", errno);
  }
  committed = true;

  // The rename is durable only once the folder is synced. Some file systems
  // cannot sync a folder at all (EINVAL); nothing more can be done there.
  if (::fsync(dir_fd.get()) != 0 && errno != EINVAL) {
    return fail_at(path, "flush folder after rename (new contents are in place)", errno);
  }
  return {};
}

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
  Fd plain(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!plain) return -1;
  return ::fchmod(plain.get(), mode);
}

std::unexpected<Error> not_private(const std::string& shown, bool is_link) {
  return fail(is_link ? shown + " is a symbolic link; refusing it as a private folder"
                      : shown + " exists and is not a folder");
}

}  // namespace

Result<void> ensure_private_dir(const fs::path& path_in) {
  fs::path path = path_in;
  if (path.has_relative_path() && !path.has_filename()) path = path.parent_path();  // trailing '/'
  if (path.empty()) return fail("cannot use an empty path as a private folder");
  const std::string shown = path.string();

  // Missing parents are created private as well: under a strict umask a
  // parent made with the umask's mode could not even be entered.
  std::vector<fs::path> missing;
  struct stat st{};
  for (fs::path p = path.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
    if (::lstat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail("cannot inspect " + p.string() + ": " + reason(errno));
    missing.push_back(p);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) {
      Fd made(::open(it->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!made || chmod_path_fd(made.get(), *it, 0700) != 0) {
        return fail("cannot create " + it->string() + ": " + reason(errno));
      }
    } else if (errno != EEXIST) {
      return fail("cannot create " + it->string() + ": " + reason(errno));
    }
  }

  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return not_private(shown, S_ISLNK(st.st_mode));
  } else if (errno == ENOENT) {
    // EEXIST means someone else created it meanwhile; it is checked below.
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail("cannot create " + shown + ": " + reason(errno));
    }
  } else {
    return fail("cannot inspect " + shown + ": " + reason(errno));
  }

  // Open without following a link so the folder that gets the mode is the
  // one that was checked. O_PATH needs no permission on the folder itself.
  Fd dir(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    const int e = errno;
    if (e == ELOOP || e == ENOTDIR) {
      return not_private(shown, ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
    }
    return fail("cannot open " + shown + ": " + reason(e));
  }
  if (::fstat(dir.get(), &st) != 0) return fail("cannot inspect " + shown + ": " + reason(errno));
  if ((st.st_mode & 07777) != 0700 && chmod_path_fd(dir.get(), path, 0700) != 0) {
    return fail("cannot make " + shown + " private (mode 0700): " + reason(errno));
  }
  return {};
}

Result<void> write_private_file(const fs::path& path, std::string_view bytes) {
  return write_file_atomic(path, bytes, 0600);
}

Result<std::string> read_file(const fs::path& path, std::size_t max_bytes) {
  const std::string shown = path.string();
  // O_NONBLOCK keeps a FIFO planted at the path from hanging the open; it
  // changes nothing for regular files.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (!fd) return fail("cannot read " + shown + ": " + reason(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail("cannot read " + shown + ": " + reason(errno));
  if (!S_ISREG(st.st_mode)) return fail("cannot read " + shown + ": not a regular file");
  const auto too_large = [&] {
    return fail("cannot read " + shown + ": larger than " + std::to_string(max_bytes) + " bytes");
  };
  if (st.st_size > 0 && static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();

  // The size from fstat is a hint only; the file may grow while it is read.
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("cannot read " + shown + ": " + reason(errno));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return too_large();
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
      return fail("cannot inspect " + candidate + ": " + reason(errno));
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
