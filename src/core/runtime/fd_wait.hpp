#pragma once

// Blocking waits on a descriptor that another thread can cut short. A job on
// the blocking pool that reads a socket or a pipe waits here rather than in
// read(2): a peer that keeps its end open must never hold the job, and with
// it the pool's shut-down.

#include <atomic>
#include <memory>

#include "core/error.hpp"
#include "core/files/fs.hpp"

namespace ombrel::core {

// A latch: once raised it stays raised, and every wait on it, under way or
// later, returns.
class WakeSignal {
 public:
  // Fails only when no descriptor can be had.
  static Result<std::shared_ptr<WakeSignal>> make();

  WakeSignal(const WakeSignal&) = delete;
  WakeSignal& operator=(const WakeSignal&) = delete;

  // Thread-safe, idempotent.
  void raise();
  bool raised() const { return raised_.load(); }
  int fd() const { return fd_.get(); }

 private:
  explicit WakeSignal(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
  std::atomic<bool> raised_{false};
};

enum class FdReady { readable, woken, failed };

// Blocks until `fd` can be read without waiting (data, its end, or an error
// for read(2) to report) or `wake` is raised; a raised signal wins.
FdReady wait_readable(int fd, const WakeSignal& wake);

}  // namespace ombrel::core
