#include "support/faulty_file_system.hpp"

#include <cerrno>
#include <thread>

namespace ombrel::test {

void FaultyFileSystem::add(FsFault fault) {
  std::lock_guard lock(mutex_);
  faults_.push_back(Armed{fault, 0, false});
}

void FaultyFileSystem::clear() {
  std::lock_guard lock(mutex_);
  faults_.clear();
  for (int& c : counts_) c = 0;
  pending_fd_ = -1;
  pending_error_ = 0;
}

int FaultyFileSystem::count(FsOp op) const {
  std::lock_guard lock(mutex_);
  return counts_[static_cast<int>(op)];
}

bool FaultyFileSystem::all_fired() const {
  std::lock_guard lock(mutex_);
  for (const auto& a : faults_) {
    if (!a.fired) return false;
  }
  return true;
}

int FaultyFileSystem::next(FsOp op, int fd, bool* short_write) {
  std::lock_guard lock(mutex_);
  ++counts_[static_cast<int>(op)];
  if (op == FsOp::write && fd == pending_fd_) {
    pending_fd_ = -1;
    if (pending_error_ != 0) return pending_error_;
  }
  for (auto& a : faults_) {
    if (a.fault.op != op || a.fired) continue;
    if (++a.seen != a.fault.nth) continue;
    a.fired = true;
    if (op == FsOp::write && a.fault.short_write) {
      if (short_write != nullptr) *short_write = true;
      pending_fd_ = fd;
      pending_error_ = a.fault.error;
      return 0;
    }
    return a.fault.error;
  }
  return 0;
}

void FaultyFileSystem::pause() const {
  const long long us = delay_us_.load();
  if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

int FaultyFileSystem::open(const char* path, int flags, mode_t mode) {
  if (int err = next(FsOp::open, -1)) {
    errno = err;
    return -1;
  }
  return real_.open(path, flags, mode);
}

int FaultyFileSystem::openat(int dir_fd, const char* name, int flags, mode_t mode) {
  if (int err = next(FsOp::open, -1)) {
    errno = err;
    return -1;
  }
  return real_.openat(dir_fd, name, flags, mode);
}

ssize_t FaultyFileSystem::read(int fd, void* buf, std::size_t n) {
  pause();
  return real_.read(fd, buf, n);
}

ssize_t FaultyFileSystem::write(int fd, const void* buf, std::size_t n) {
  pause();
  bool cut = false;
  if (int err = next(FsOp::write, fd, &cut)) {
    errno = err;
    return -1;
  }
  if (cut && n > 1) n /= 2;
  return real_.write(fd, buf, n);
}

int FaultyFileSystem::sync(int fd, core::SyncKind kind) {
  pause();
  if (int err = next(kind == core::SyncKind::folder ? FsOp::folder_flush : FsOp::flush, fd)) {
    errno = err;
    return -1;
  }
  return real_.sync(fd, kind);
}

int FaultyFileSystem::renameat(int from_dir, const char* from, int to_dir, const char* to) {
  if (int err = next(FsOp::rename, -1)) {
    errno = err;
    return -1;
  }
  return real_.renameat(from_dir, from, to_dir, to);
}

int FaultyFileSystem::ftruncate(int fd, off_t length) { return real_.ftruncate(fd, length); }
int FaultyFileSystem::fchmod(int fd, mode_t mode) { return real_.fchmod(fd, mode); }
int FaultyFileSystem::fstat(int fd, struct stat* st) { return real_.fstat(fd, st); }
int FaultyFileSystem::stat(const char* path, struct stat* st) { return real_.stat(path, st); }
int FaultyFileSystem::unlinkat(int dir_fd, const char* name, int flags) { return real_.unlinkat(dir_fd, name, flags); }
int FaultyFileSystem::close(int fd) { return real_.close(fd); }

}  // namespace ombrel::test
