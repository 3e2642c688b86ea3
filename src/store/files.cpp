#include "store/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "store/paths.hpp"

namespace ombrel::store {

std::string os_error_text(int err) {
  return std::generic_category().message(err) + " (os error " + std::to_string(err) + ")";
}

std::string store_sibling(std::string_view store_path, std::string_view name) {
  const std::size_t slash = store_path.rfind('/');
  if (slash == std::string_view::npos) return std::string(name);
  // "/store.json" lives in "/".
  std::string_view folder = store_path.substr(0, slash == 0 ? 1 : slash);
  return join_path(folder, name);
}

std::string with_extension(std::string_view path, std::string_view extension) {
  const std::size_t slash = path.rfind('/');
  const std::size_t name_start = slash == std::string_view::npos ? 0 : slash + 1;
  std::string_view name = path.substr(name_start);
  std::size_t dot = name.rfind('.');
  std::string out;
  // A name that begins with its only dot (".json"), and "..", have no extension.
  if (dot == std::string_view::npos || dot == 0 || name == "..") {
    out.assign(path);
  } else {
    out.assign(path.substr(0, name_start + dot));
  }
  out.push_back('.');
  out.append(extension);
  return out;
}

namespace {

int make_one_dir(const std::string& dir, bool tighten_existing) {
  struct stat st{};
  if (::mkdir(dir.c_str(), kPrivateDirMode) == 0) {
    // mkdir's mode went through the umask.
    if (::chmod(dir.c_str(), kPrivateDirMode) != 0) return errno;
    return 0;
  }
  const int err = errno;
  if (err != EEXIST) return err;
  if (::stat(dir.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return EEXIST;
  if (tighten_existing && (st.st_mode & 07777) != kPrivateDirMode) {
    struct stat lst{};
    if (::lstat(dir.c_str(), &lst) == 0 && S_ISDIR(lst.st_mode)) {
      if (::chmod(dir.c_str(), kPrivateDirMode) != 0) return errno;
    }
  }
  return 0;
}

}  // namespace

int create_private_dirs(std::string_view path, bool tighten_existing) {
  if (path.empty()) return ENOENT;
  std::string p(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();

  // Walk up to the first folder that exists, then create downwards.
  std::vector<std::string> missing;
  std::string cur = p;
  while (!cur.empty()) {
    struct stat st{};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return missing.empty() ? EEXIST : ENOTDIR;
      break;
    }
    if (errno != ENOENT) return errno;
    missing.push_back(cur);
    const std::size_t slash = cur.rfind('/');
    if (slash == std::string::npos) break;
    cur = cur.substr(0, slash);
    while (cur.size() > 1 && cur.back() == '/') cur.pop_back();
    if (cur == "/") break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (int err = make_one_dir(*it, false)) return err;
  }
  if (missing.empty() && tighten_existing) return make_one_dir(p, true);
  return 0;
}

std::expected<std::string, int> read_whole_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::unexpected(errno);
  struct stat st{};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

int write_whole_file(const std::string& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return errno;
  int err = 0;
  if (::fchmod(fd, kPrivateFileMode) != 0) err = errno;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (err == 0 && left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
    } else if (n == 0) {
      err = EIO;
    } else {
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

}  // namespace ombrel::store
