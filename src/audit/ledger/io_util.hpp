#pragma once

// Small POSIX helpers shared by the ledger's files, its cache and the
// activity log. Internal to src/audit.

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audit/error.hpp"
#include "core/files/fs.hpp"

namespace ombrel::audit::io {

// The file module's descriptor (closed through the filesystem seam).
using Fd = core::UniqueFd;

// A file module error as the ledger reports it.
SecurityAuditError from_core(const core::Error& e);

// Opens a regular file (following links) through core::open_regular_file:
// never blocking, and "not a regular file" for FIFOs, devices and the like.
AuditResult<Fd> open_regular(const std::filesystem::path& path, int flags);

// Reads the whole file (following links). `cap` bounds what is read: a file
// longer than that gives `too_long` with at most cap + 1 bytes read.
struct ReadOutcome {
  std::string bytes;
  bool too_long = false;
};
AuditResult<ReadOutcome> read_file(const std::filesystem::path& path,
                                   std::optional<std::size_t> cap = std::nullopt);
// The same from an open descriptor, from its current offset.
AuditResult<ReadOutcome> read_fd(int fd, std::size_t size_hint, std::optional<std::size_t> cap);
// Reads the whole file into `out`, reusing its storage (for callers that
// read the same large file again and again). Returns whether it was longer
// than `cap`.
AuditResult<bool> read_file_into(const std::filesystem::path& path, std::size_t cap, std::string& out);

// Whether the file's whole content is exactly `expected`: read piece by
// piece through `buffer` (kept by the caller) and compared as it comes, so
// nothing the size of the file is filled or copied. Stops at the first
// difference. A file that cannot be opened or read answers false; callers
// that need the reason read the file themselves.
bool file_content_equals(const std::filesystem::path& path, std::string_view expected, std::string& buffer);

// Writes all of `data`, retrying short writes and EINTR.
AuditResult<void> write_all(int fd, std::string_view data);

// fsync of a directory, so renames and new entries in it are durable.
AuditResult<void> sync_dir(const std::filesystem::path& dir);

// stat(2) following links; nothing when the file does not exist.
AuditResult<std::optional<struct stat>> stat_path(const std::filesystem::path& path);

}  // namespace ombrel::audit::io
