#pragma once

// A file system whose clock ticks only when told: every stat and fstat
// reports the modification and change times as the current tick, as a file
// system with coarse time stamps does for every write within one tick. Counts
// the opens of each path, so a test can tell a parse kept from a file read
// again. Install it with ScopedFileSystem.

#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "core/files/fs.hpp"

namespace ombrel::test {

class CoarseTimesFileSystem : public core::RealFileSystem {
 public:
  void set_tick(std::chrono::system_clock::time_point tick) {
    std::lock_guard lock(mutex_);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tick.time_since_epoch()).count();
    tick_.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    tick_.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  }
  int opens(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = opens_.find(path);
    return it == opens_.end() ? 0 : it->second;
  }

  int open(const char* path, int flags, mode_t mode) override {
    {
      std::lock_guard lock(mutex_);
      ++opens_[path];
    }
    return RealFileSystem::open(path, flags, mode);
  }
  int fstat(int fd, struct stat* st) override { return pinned(RealFileSystem::fstat(fd, st), st); }
  int stat(const char* path, struct stat* st) override { return pinned(RealFileSystem::stat(path, st), st); }

 private:
  int pinned(int rc, struct stat* st) const {
    if (rc == 0) {
      std::lock_guard lock(mutex_);
      st->st_mtim = tick_;
      st->st_ctim = tick_;
    }
    return rc;
  }

  mutable std::mutex mutex_;
  struct timespec tick_{};
  std::map<std::string, int> opens_;
};

}  // namespace ombrel::test
