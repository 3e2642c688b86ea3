#include "core/files/file_cache.hpp"

#include <fcntl.h>

#include <algorithm>
#include <utility>

#include "core/files/fs.hpp"

namespace ombrel::core {

namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(t.tv_nsec);
}

// Whether both of the file's times lie far enough behind `now` that a
// later write must move one of them.
bool settled(const FileIdentity& identity, Clock::WallTime now) {
  const std::int64_t latest = std::max(identity.modified_ns, identity.changed_ns);
  const std::int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return latest <= now_ns - std::chrono::duration_cast<std::chrono::nanoseconds>(kFileTimeSettle).count();
}

}  // namespace

FileIdentity FileIdentity::of(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, nanoseconds(st.st_mtim), nanoseconds(st.st_ctim)};
}

FileCacheCore::FileCacheCore(const Clock& clock, FileCacheLimits limits, Parse parse)
    : clock_(clock), limits_(limits), parse_(std::move(parse)) {}

FileCacheCore::Found FileCacheCore::get(const std::string& path) {
  struct stat st{};
  if (file_system().stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(path); it != entries_.end()) {
      uses_.erase(it->second.use);
      entries_.erase(it);
    }
    return {};
  }
  const Clock::WallTime now = clock_.wall_now();
  if (auto value = kept(path, FileIdentity::of(st), now)) return {true, std::move(*value)};
  return {true, read(path, now).value_or(nullptr)};
}

std::size_t FileCacheCore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::optional<FileCacheCore::Value> FileCacheCore::kept(const std::string& path, const FileIdentity& identity,
                                                        Clock::WallTime now) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(path);
  if (it == entries_.end()) return std::nullopt;
  Entry& entry = it->second;
  if (entry.identity != identity || now < entry.read_at) {
    uses_.erase(entry.use);
    entries_.erase(it);
    return std::nullopt;
  }
  uses_.splice(uses_.begin(), uses_, entry.use);
  return entry.value;
}

void FileCacheCore::keep(const std::string& path, const FileIdentity& identity, Clock::WallTime read_at,
                         Value value) {
  if (limits_.max_entries == 0) return;
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(path); it != entries_.end()) {
    uses_.splice(uses_.begin(), uses_, it->second.use);
    it->second.identity = identity;
    it->second.read_at = read_at;
    it->second.value = std::move(value);
    return;
  }
  uses_.push_front(path);
  entries_.emplace(path, Entry{identity, read_at, std::move(value), uses_.begin()});
  if (entries_.size() > limits_.max_entries) {
    entries_.erase(uses_.back());
    uses_.pop_back();
  }
}

// The identity is taken from the descriptor the bytes come from, before
// they are read: a write during the read moves the file's times past `now`,
// so the next lookup sees another identity.
std::optional<FileCacheCore::Value> FileCacheCore::read(const std::string& path, Clock::WallTime now) {
  auto fd = open_regular_file(path, O_RDONLY, 0);
  if (!fd) return std::nullopt;
  struct stat st{};
  if (file_system().fstat(fd->get(), &st) != 0) return std::nullopt;
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limits_.max_file_bytes) return std::nullopt;
  auto bytes = read_capped(fd->get(), limits_.max_file_bytes, static_cast<std::size_t>(st.st_size));
  if (!bytes || bytes->too_long) return std::nullopt;
  fd->reset();
  Value value = parse_(bytes->bytes);
  const FileIdentity identity = FileIdentity::of(st);
  if (settled(identity, now)) keep(path, identity, now, value);
  return value;
}

}  // namespace ombrel::core
