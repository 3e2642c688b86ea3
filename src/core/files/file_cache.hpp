#pragma once

// What was parsed from a file, kept for as long as the file stays the one it
// was parsed from, so a route that reads the same unchanged file at every
// request pays one stat for it instead of a read and a parse.
//
// Every lookup asks the file system first (links followed), so the file's
// state at the lookup decides what is returned: a file that is gone, or is
// no longer a regular file, gives nothing; one whose identity (device,
// inode, size, modification and change times) differs from the kept one is
// read again. File times move in steps of the kernel's tick, or of the file
// system's own (up to two seconds), so a write that lands in the tick of an
// earlier one leaves them as they were: what was read from a file whose
// modification or change time lies within two seconds of the read is
// never kept, and such a file is read again at every lookup until it has
// been left alone for two seconds. A wall clock that steps back drops what
// was kept after the new time.
//
// Reads go through the file module (core/files/fs.hpp): regular files only,
// capped, never blocking on a FIFO. Thread-safe; parsing runs outside the
// lock.

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/time/clock.hpp"

namespace ombrel::core {

// What tells one state of a file from another.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;

  static FileIdentity of(const struct stat& st);
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// How long after its last change a file's times can be trusted to show
// the next one.
inline constexpr std::chrono::seconds kFileTimeSettle{2};

struct FileCacheLimits {
  // Files larger than this give no value (as a capped read refuses them).
  std::size_t max_file_bytes = 16 * 1024 * 1024;
  // The least recently used entry goes when another would pass this.
  std::size_t max_entries = 512;
};

// The type-erased core of ParsedFileCache.
class FileCacheCore {
 public:
  using Value = std::shared_ptr<const void>;
  // The value of a file's bytes; null when the bytes give none.
  using Parse = std::function<Value(std::string_view bytes)>;

  struct Found {
    // The path names a regular file (links followed) at the lookup.
    bool regular_file = false;
    // Null when the file is no regular file, cannot be read, is too large
    // or its bytes give no value.
    Value value;
  };

  FileCacheCore(const Clock& clock, FileCacheLimits limits, Parse parse);
  FileCacheCore(const FileCacheCore&) = delete;
  FileCacheCore& operator=(const FileCacheCore&) = delete;

  Found get(const std::string& path);
  std::size_t size() const;

 private:
  struct Entry {
    FileIdentity identity;
    Clock::WallTime read_at;
    Value value;
    std::list<std::string>::iterator use;
  };

  std::optional<Value> kept(const std::string& path, const FileIdentity& identity, Clock::WallTime now);
  void keep(const std::string& path, const FileIdentity& identity, Clock::WallTime read_at, Value value);
  std::optional<Value> read(const std::string& path, Clock::WallTime now);

  const Clock& clock_;
  const FileCacheLimits limits_;
  const Parse parse_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  // Most recently used first.
  std::list<std::string> uses_;
};

// The value `parse` makes of a file's bytes (none: the bytes give no
// value), by path. One cache per kind of value.
template <class T>
class ParsedFileCache {
 public:
  struct Found {
    bool regular_file = false;
    std::shared_ptr<const T> value;
  };

  ParsedFileCache(const Clock& clock, FileCacheLimits limits, std::function<std::optional<T>(std::string_view)> parse)
      : core_(clock, limits, [parse = std::move(parse)](std::string_view bytes) -> FileCacheCore::Value {
          auto value = parse(bytes);
          if (!value) return nullptr;
          return std::make_shared<const T>(std::move(*value));
        }) {}

  Found get(const std::string& path) {
    auto found = core_.get(path);
    return {found.regular_file, std::static_pointer_cast<const T>(std::move(found.value))};
  }
  std::size_t size() const { return core_.size(); }

 private:
  FileCacheCore core_;
};

}  // namespace ombrel::core
