#pragma once

// File helpers for everything the service writes or reads by path: atomic
// replacement, private folders and files, capped reads and a checked join for
// paths built from request data.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ombrel::core {

// Replaces `path` with `bytes`, all or nothing: a uniquely named temporary
// file in the same folder (never following a link, never reusing a name) gets
// exactly `mode` whatever the umask, the data and an fsync, then is renamed
// over the target and the folder is synced. On failure the temporary file is
// removed and the target is left as it was. When the target is a symbolic
// link, the link itself is replaced; the file it pointed to is not written.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode);

// Creates the folder when needed and makes it mode 0700 whatever the umask
// (an existing folder is tightened). Parents that are missing are created
// with mode 0700 too; existing parents are left alone and may be links.
// Refuses when the path itself is a symbolic link or not a folder.
Result<void> ensure_private_dir(const std::filesystem::path& path);

// write_file_atomic with mode 0600.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Reads a whole regular file; fails when it holds more than `max_bytes`.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Joins `relative` (from untrusted input) under `root`, which must exist.
// Refuses NUL bytes, absolute paths and ".." segments; skips empty and "."
// segments. Existing parts of the result are resolved, and the join is
// refused when a symbolic link along it leads out of the root (or cannot be
// resolved). Returns root / the clean segments. The check describes the
// filesystem at the time of the call.
Result<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view relative);

}  // namespace ombrel::core
