#pragma once

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "support/faulty_file_system.hpp"
#include "support/wait.hpp"

namespace ombrel::test {

// Passes every call to the real file system, except that the first write to
// a file whose name contains `marker` waits until open() is called (or the
// suite's deadline passes, so a broken test fails instead of hanging).
class GatedFileSystem : public core::RealFileSystem {
 public:
  explicit GatedFileSystem(std::string marker) : marker_(std::move(marker)) {}
  // A test that failed early must not leave a pool thread inside a gate
  // that is gone.
  ~GatedFileSystem() override {
    open();
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, ombrel::test::kWaitDeadline, [&] { return inside_ == 0; });
  }

  int open(const char* path, int flags, mode_t mode) override {
    return watch(core::RealFileSystem::open(path, flags, mode), path);
  }
  int openat(int dir_fd, const char* name, int flags, mode_t mode) override {
    return watch(core::RealFileSystem::openat(dir_fd, name, flags, mode), name);
  }
  ssize_t write(int fd, const void* buf, std::size_t n) override {
    {
      std::unique_lock lock(mutex_);
      if (fd != gated_fd_ || entered_) return core::RealFileSystem::write(fd, buf, n);
      entered_ = true;
      ++inside_;
      changed_.notify_all();
      changed_.wait_for(lock, ombrel::test::kWaitDeadline, [&] { return open_; });
    }
    const ssize_t written = core::RealFileSystem::write(fd, buf, n);
    std::lock_guard lock(mutex_);
    --inside_;
    changed_.notify_all();
    return written;
  }

  bool wait_entered() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, ombrel::test::kWaitDeadline, [&] { return entered_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // How many files whose names contain `part` were opened.
  long opened(std::string_view part) {
    std::lock_guard lock(mutex_);
    return std::count_if(names_.begin(), names_.end(),
                         [&](const std::string& n) { return n.find(part) != std::string::npos; });
  }

 private:
  int watch(int fd, std::string_view name) {
    std::lock_guard lock(mutex_);
    if (fd >= 0) names_.emplace_back(name);
    if (fd >= 0 && gated_fd_ < 0 && name.find(marker_) != std::string_view::npos) gated_fd_ = fd;
    return fd;
  }

  std::string marker_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> names_;
  int gated_fd_ = -1;
  int inside_ = 0;
  bool entered_ = false;
  bool open_ = false;
};

}  // namespace ombrel::test
