#pragma once

// A filesystem for tests and benchmarks that passes every call to the real
// one but can make chosen calls fail: the Nth open, write, flush, rename or
// folder flush, a short write, a full disk, an I/O error, or a slow disk.
// Install it with ScopedFileSystem, or hand it to a TestServiceContext.

#include <atomic>
#include <chrono>
#include <mutex>
#include <vector>

#include "core/files/fs.hpp"

namespace ombrel::test {

enum class FsOp { open, write, flush, rename, folder_flush };

struct FsFault {
  FsOp op = FsOp::write;
  // Which call of that kind fails, counted from 1 since the fault was added.
  int nth = 1;
  // The errno of the failure.
  int error = EIO;
  // For writes: the call writes half of what it was given and succeeds; the
  // next write of the same descriptor fails with `error` (0: it succeeds).
  bool short_write = false;
};

class FaultyFileSystem : public core::FileSystem {
 public:
  FaultyFileSystem() = default;

  void add(FsFault fault);
  void clear();
  // Every read, write and flush (file or folder) sleeps this long first.
  void set_delay(std::chrono::microseconds delay) { delay_us_.store(delay.count()); }
  // How many calls of a kind were made since construction or clear().
  int count(FsOp op) const;
  // Whether every fault added has fired.
  bool all_fired() const;

  int open(const char* path, int flags, mode_t mode) override;
  int openat(int dir_fd, const char* name, int flags, mode_t mode) override;
  ssize_t read(int fd, void* buf, std::size_t n) override;
  ssize_t write(int fd, const void* buf, std::size_t n) override;
  int sync(int fd, core::SyncKind kind) override;
  int renameat(int from_dir, const char* from, int to_dir, const char* to) override;
  int ftruncate(int fd, off_t length) override;
  int fchmod(int fd, mode_t mode) override;
  int fstat(int fd, struct stat* st) override;
  int stat(const char* path, struct stat* st) override;
  int unlinkat(int dir_fd, const char* name, int flags) override;
  int close(int fd) override;

 private:
  struct Armed {
    FsFault fault;
    int seen = 0;
    bool fired = false;
  };
  // The errno to fail this call with, or 0; sets `short_write` when a
  // write should be cut short.
  int next(FsOp op, int fd, bool* short_write = nullptr);
  void pause() const;

  core::RealFileSystem real_;
  mutable std::mutex mutex_;
  std::vector<Armed> faults_;
  int counts_[5] = {};
  // A descriptor whose next write fails after a short write.
  int pending_fd_ = -1;
  int pending_error_ = 0;
  std::atomic<long long> delay_us_{0};
};

}  // namespace ombrel::test
