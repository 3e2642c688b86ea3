#pragma once

// A file system that holds the first flush of a file (not of a folder) until
// the test releases it, so a test can act while a write is known to be in
// the middle of its flush.

#include <atomic>
#include <future>

#include "support/faulty_file_system.hpp"

namespace ombrel::test {

class FlushGate : public FaultyFileSystem {
 public:
  int sync(int fd, core::SyncKind kind) override {
    if (kind != core::SyncKind::folder && !passed_.exchange(true)) {
      entered_.set_value();
      released_.wait();
    }
    return FaultyFileSystem::sync(fd, kind);
  }
  // Ready once a flush is held.
  std::future<void>& entered() { return entered_future_; }
  void release() { release_.set_value(); }

 private:
  std::atomic<bool> passed_{false};
  std::promise<void> entered_;
  std::future<void> entered_future_ = entered_.get_future();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

}  // namespace ombrel::test
