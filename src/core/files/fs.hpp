#pragma once

// The one file module: every file the service writes or reads by path goes
// through it. It holds the descriptor type, the full-write loop, atomic
// replacement, appends, private folders, capped reads and a checked join for
// paths built from request data. Its system calls go through a small
// filesystem interface, so another one can stand in for the operating
// system's (core/files/fs_install.hpp).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ombrel::core {

// ---------------------------------------------------------------------------
// The seam.

enum class SyncKind {
  data,    // a file's data and size (fdatasync)
  full,    // a file's data and all its metadata (fsync)
  folder,  // a folder's entries, after a create or rename in it (fsync)
};

// The system calls of the module, with their POSIX contracts: -1 and errno
// on failure.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int openat(int dir_fd, const char* name, int flags, mode_t mode) = 0;
  virtual ssize_t read(int fd, void* buf, std::size_t n) = 0;
  virtual ssize_t write(int fd, const void* buf, std::size_t n) = 0;
  virtual int sync(int fd, SyncKind kind) = 0;
  virtual int renameat(int from_dir, const char* from, int to_dir, const char* to) = 0;
  virtual int ftruncate(int fd, off_t length) = 0;
  virtual int fchmod(int fd, mode_t mode) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  // Follows symbolic links.
  virtual int stat(const char* path, struct stat* st) = 0;
  virtual int unlinkat(int dir_fd, const char* name, int flags) = 0;
  virtual int close(int fd) = 0;
};

// The operating system's calls.
class RealFileSystem : public FileSystem {
 public:
  int open(const char* path, int flags, mode_t mode) override;
  int openat(int dir_fd, const char* name, int flags, mode_t mode) override;
  ssize_t read(int fd, void* buf, std::size_t n) override;
  ssize_t write(int fd, const void* buf, std::size_t n) override;
  int sync(int fd, SyncKind kind) override;
  int renameat(int from_dir, const char* from, int to_dir, const char* to) override;
  int ftruncate(int fd, off_t length) override;
  int fchmod(int fd, mode_t mode) override;
  int fstat(int fd, struct stat* st) override;
  int stat(const char* path, struct stat* st) override;
  int unlinkat(int dir_fd, const char* name, int flags) override;
  int close(int fd) override;
};

// The filesystem every call of this module uses: the real one unless
// another was installed (core/files/fs_install.hpp).
FileSystem& file_system();

// ---------------------------------------------------------------------------
// Descriptors and whole-buffer I/O.

// Owns one descriptor and closes it (through the seam) when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);
  // Closes and reports the result: close(2) can be where a deferred write
  // error shows up. 0 or the error number.
  int close_checked();

 private:
  int fd_ = -1;
};

// The system's description of an error number.
std::string errno_text(int err);

// Writes all of `data`, retrying short writes and EINTR. A write that takes
// no bytes fails with "failed to write whole buffer" (code io, errno 0).
// Messages are the bare reason; callers add what they were writing.
Result<void> write_all(int fd, std::string_view data);

// Flushes an open file to the storage device. On Linux fsync (and fdatasync
// for `data`) also flushes the device's write cache, which is what a full
// flush is elsewhere; EINTR is retried.
Result<void> flush_file(int fd, SyncKind kind = SyncKind::data);

// Flushes a folder, so creations and renames in it are durable. Some file
// systems cannot sync a folder at all (EINVAL); that counts as done.
Result<void> sync_folder(const std::filesystem::path& dir);

// ---------------------------------------------------------------------------
// Atomic replacement.

// The step of an atomic replacement that failed. Up to `rename` the target
// holds its old contents; at `sync_folder` the new contents are in place but
// may not survive a crash.
enum class AtomicWriteStep { open_folder, create_temp, set_mode, write, flush, close, rename, sync_folder };

struct AtomicWriteOptions {
  mode_t mode = 0600;
  // The folder is synced after the rename, so the new name survives a crash.
  // Writers whose file can be derived again from others may skip it.
  bool sync_folder = true;
  // How the file's contents are flushed before the rename.
  SyncKind flush = SyncKind::full;
  // The temporary file's name is this prefix and 16 random hex digits; the
  // default prefix is "." + the target's name + ".tmp-".
  std::string temp_prefix;
  // A whole temporary name chosen by the caller (one file name, no folder
  // part), used in place of the prefix and random digits. It is created
  // exclusively, so a name already taken fails the step (EEXIST) rather than
  // being reused; callers put enough randomness in it.
  std::string temp_name;
};

// An atomic replacement in two steps, so the temporary file can be written
// while other data is still on its way to the disk: `stage` writes a
// uniquely named temporary file beside the target (never following a link,
// never reusing a name, exactly `mode` whatever the umask), `commit` flushes
// it, renames it over the target and syncs the folder, `discard` removes
// it. A staged file that is neither committed nor discarded is removed when
// the object goes.
class StagedFile {
 public:
  static Result<StagedFile> stage(const std::filesystem::path& path, std::string_view bytes,
                                  const AtomicWriteOptions& options, AtomicWriteStep* failed_step = nullptr);
  // The file's bytes given as pieces written one after the other, for a
  // caller whose text is mostly large values it already holds.
  static Result<StagedFile> stage(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                                  const AtomicWriteOptions& options, AtomicWriteStep* failed_step = nullptr);
  // The same beside the file `name` (one file name) of the open folder
  // `dir_fd`, which the staged file keeps a descriptor of its own to: the
  // temporary, the rename and the folder's flush all happen in that folder,
  // whatever its path names by then. `shown` names the target in messages.
  static Result<StagedFile> stage_at(int dir_fd, std::string_view name, std::span<const std::string_view> pieces,
                                     const AtomicWriteOptions& options, const std::filesystem::path& shown,
                                     AtomicWriteStep* failed_step = nullptr);
  StagedFile(StagedFile&& other) noexcept;
  StagedFile& operator=(StagedFile&&) = delete;
  StagedFile(const StagedFile&) = delete;
  StagedFile& operator=(const StagedFile&) = delete;
  ~StagedFile();

  Result<void> commit(AtomicWriteStep* failed_step = nullptr);
  void discard();
  const std::string& temp_name() const { return temp_name_; }

 private:
  StagedFile() = default;
  Result<void> create_and_write(std::span<const std::string_view> pieces, AtomicWriteStep* failed_step);
  std::filesystem::path target_;
  // Where the registry of staged files (core/files/fs_temp.hpp) finds the folder.
  std::filesystem::path registered_dir_;
  std::string name_;
  std::string temp_name_;
  UniqueFd dir_;
  UniqueFd file_;
  AtomicWriteOptions options_;
  bool done_ = false;
};

// Replaces `path` with `bytes`, all or nothing: stage, then commit. On a
// failure before the rename the temporary file is removed and the target is
// left as it was; `failed_step` (when given) says which step failed. When
// the target is a symbolic link, the link itself is replaced; the file it
// pointed to is not written. Errors carry the code and errno of the call.
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                               const AtomicWriteOptions& options, AtomicWriteStep* failed_step = nullptr);
Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                               AtomicWriteStep* failed_step = nullptr);
// The same with the bytes given as pieces (StagedFile::stage).
Result<void> write_file_atomic(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                               const AtomicWriteOptions& options, AtomicWriteStep* failed_step = nullptr);
// The same for the file `name` of the open folder `dir_fd`
// (StagedFile::stage_at), for a writer that reached the folder itself and
// must not be redirected by a link swapped into its path meanwhile.
Result<void> write_file_atomic_at(int dir_fd, std::string_view name, std::string_view bytes,
                                  const AtomicWriteOptions& options, const std::filesystem::path& shown,
                                  AtomicWriteStep* failed_step = nullptr);

// write_file_atomic with mode 0600.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// ---------------------------------------------------------------------------
// Appends.

struct AppendOptions {
  // The mode of a created file, and of an existing regular file whose mode
  // differs (files left by older versions are tightened).
  mode_t mode = 0600;
  // Refuse a symbolic link in the file's place.
  bool no_follow = false;
  // Flush the data to the device before returning.
  bool flush = false;
};

// Appends `bytes` to `path`, creating it when missing; never truncates. The
// lines already written stay when a later write fails.
Result<void> append_file(const std::filesystem::path& path, std::string_view bytes, const AppendOptions& options = {});

// ---------------------------------------------------------------------------
// Folders.

enum class ExistingDir {
  tighten,  // an existing folder is set to 0700; a link in its place is refused
  leave,    // an existing folder (or a link to one) is left as it is
};

// Creates the folder when needed, mode 0700 whatever the umask. Parents that
// are missing are created with mode 0700 too; existing parents are left
// alone and may be links. With ExistingDir::tighten the path itself must not
// be a symbolic link and an existing folder is tightened to 0700.
Result<void> ensure_private_dir(const std::filesystem::path& path, ExistingDir existing = ExistingDir::tighten);

// Removes the name `path` (a link itself, never what it points at); a folder
// is refused.
Result<void> remove_file(const std::filesystem::path& path);

// ---------------------------------------------------------------------------
// Reading.

// Reads a whole regular file; fails when it holds more than `max_bytes`.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t max_bytes);

// Reads at most the first `max_bytes` of a regular file, for formats whose
// part of interest is at the top; a longer file is not an error.
Result<std::string> read_file_head(const std::filesystem::path& path, std::size_t max_bytes);

// Every file the service reads or appends by path is opened here (read_file
// and append_file do): never blocking (a FIFO planted at the path neither
// hangs the open nor, without a reader, takes a write), and only when it is
// a regular file, so no FIFO or device (a link to /dev/zero, say) is ever
// read or written. `flags` as for open(2); close-on-exec, no controlling
// terminal and non-blocking are added (regular files ignore the last).
// Anything but a regular file fails with kNotRegularFile as its message
// (code invalid_input, no errno); a failed open carries its errno.
inline constexpr std::string_view kNotRegularFile = "not a regular file";
Result<UniqueFd> open_regular_file(const std::filesystem::path& path, int flags, mode_t mode = 0600);

// Reads `fd` from its offset to its end, holding at most `cap` + 1 bytes:
// `too_long` when there is more than `cap`. The size known beforehand is a
// hint only: the file may grow while it is read.
struct CappedRead {
  std::string bytes;
  bool too_long = false;
};
Result<CappedRead> read_capped(int fd, std::size_t cap, std::size_t size_hint = 0);
// The size fstat(2) gives `fd`, as a read's size hint; 0 when it gives none.
std::size_t size_hint_of(int fd);

// Joins `relative` (from untrusted input) under `root`, which must exist.
// Refuses NUL bytes, absolute paths and ".." segments; skips empty and "."
// segments. Existing parts of the result are resolved, and the join is
// refused when a symbolic link along it leads out of the root (or cannot be
// resolved). Returns root / the clean segments. The check describes the
// filesystem at the time of the call.
Result<std::filesystem::path> safe_join(const std::filesystem::path& root, std::string_view relative);

}  // namespace ombrel::core
