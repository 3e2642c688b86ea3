#include "audit/ledger/io_util.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace ombrel::audit::io {

SecurityAuditError from_core(const core::Error& e) {
  if (e.errno_value != 0) return SecurityAuditError::io_errno(e.errno_value);
  return SecurityAuditError::io(e.message);
}

AuditResult<ReadOutcome> read_fd(int fd, std::size_t size_hint, std::optional<std::size_t> cap) {
  ReadOutcome out;
  std::size_t limit = cap ? *cap + 1 : static_cast<std::size_t>(-1);
  std::size_t want = size_hint + 1;
  if (want > limit) want = limit;
  if (want < 4096 && limit >= 4096) want = 4096;
  out.bytes.resize(want);
  std::size_t have = 0;
  while (true) {
    if (have == out.bytes.size()) {
      if (out.bytes.size() >= limit) break;
      std::size_t next = out.bytes.size() * 2;
      out.bytes.resize(next > limit ? limit : next);
    }
    ssize_t n = core::file_system().read(fd, out.bytes.data() + have, out.bytes.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return audit_failure(SecurityAuditError::io_errno(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.bytes.resize(have);
  out.too_long = cap && have > *cap;
  return out;
}

AuditResult<Fd> open_regular(const std::filesystem::path& path, int flags) {
  auto fd = core::open_regular_file(path, flags, 0600);
  if (fd) return std::move(*fd);
  if (fd.error().errno_value != 0) return audit_failure(SecurityAuditError::io_errno(fd.error().errno_value));
  return audit_failure(SecurityAuditError::io(path.string() + " is " + std::string(core::kNotRegularFile)));
}

AuditResult<ReadOutcome> read_file(const std::filesystem::path& path, std::optional<std::size_t> cap) {
  auto opened = open_regular(path, O_RDONLY);
  if (!opened) return audit_failure(std::move(opened.error()));
  Fd fd = std::move(*opened);
  struct stat st{};
  std::size_t hint = 0;
  if (core::file_system().fstat(fd.get(), &st) == 0 && st.st_size > 0) hint = static_cast<std::size_t>(st.st_size);
  return read_fd(fd.get(), hint, cap);
}

AuditResult<bool> read_file_into(const std::filesystem::path& path, std::size_t cap, std::string& out) {
  auto opened = open_regular(path, O_RDONLY);
  if (!opened) return audit_failure(std::move(opened.error()));
  Fd fd = std::move(*opened);
  out.resize(cap + 1);
  std::size_t have = 0;
  while (have < out.size()) {
    ssize_t n = core::file_system().read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return audit_failure(SecurityAuditError::io_errno(errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return have > cap;
}

bool file_content_equals(const std::filesystem::path& path, std::string_view expected, std::string& buffer) {
  // Small enough to stay in the CPU's cache between the read and the compare.
  constexpr std::size_t kPiece = 64 * 1024;
  auto opened = open_regular(path, O_RDONLY);
  if (!opened) return false;
  Fd fd = std::move(*opened);
  buffer.resize(kPiece);
  std::size_t offset = 0;
  while (true) {
    ssize_t n = core::file_system().read(fd.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) return offset == expected.size();
    const auto got = static_cast<std::size_t>(n);
    if (got > expected.size() - offset) return false;
    if (std::string_view(buffer.data(), got) != expected.substr(offset, got)) return false;
    offset += got;
  }
}

AuditResult<void> write_all(int fd, std::string_view data) {
  if (auto r = core::write_all(fd, data); !r) return audit_failure(from_core(r.error()));
  return {};
}

AuditResult<void> sync_dir(const std::filesystem::path& dir) {
  if (auto r = core::sync_folder(dir); !r) return audit_failure(from_core(r.error()));
  return {};
}

AuditResult<std::optional<struct stat>> stat_path(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<struct stat>();
    return audit_failure(SecurityAuditError::io_errno(errno));
  }
  return std::optional<struct stat>(st);
}

}  // namespace ombrel::audit::io
