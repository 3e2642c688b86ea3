#pragma once

// File-system helpers shared by the store's writers and readers. Everything
// the store keeps on disk holds chat contents, so files are created 0600 and
// the folders the store makes are 0700, whatever the umask.

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace ombrel::store {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;

// The operating system's description of an error number followed by
// " (os error N)", the form the store's messages quote.
std::string os_error_text(int err);

// `name` in the folder of `store_path`; the bare name when the store path
// has no folder part.
std::string store_sibling(std::string_view store_path, std::string_view name);

// `path` with the extension of its last component replaced by `extension`
// (added when the name has none): store.json -> store.json.tmp for "json.tmp".
std::string with_extension(std::string_view path, std::string_view extension);

// Creates `path` and any missing parents as private folders (0 on success,
// else the error number). With `tighten_existing`, a folder that already
// exists (and is not a link) is set to 0700 as well; without it an existing
// folder is left as the operator made it.
int create_private_dirs(std::string_view path, bool tighten_existing);

// The whole content of a regular file of at most `cap` bytes, or the error
// number of the open or read (kNotRegularFileError for a folder, FIFO or
// device; EFBIG beyond the cap).
inline constexpr std::size_t kWholeFileLimit = std::size_t{1} << 30;
inline constexpr int kNotRegularFileError = -1;
std::expected<std::string, int> read_whole_file(const std::string& path, std::size_t cap = kWholeFileLimit);

}  // namespace ombrel::store
