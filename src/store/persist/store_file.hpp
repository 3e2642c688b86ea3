#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ombrel::store {

// The store file: its path, the order of the states written to it and the
// buffer its text is built in. One per store service, whoever writes (the
// persist worker, a sync commit, the last write at shut-down).
class StoreFile {
 public:
  explicit StoreFile(std::string path) : path_(std::move(path)) {}
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  const std::string& path() const { return path_; }

  // A new generation, above every one handed out before. Take it under the
  // store lock, with the state it stands for.
  std::uint64_t next_generation() { return generation_.fetch_add(1, std::memory_order_relaxed) + 1; }

  // Replaces the file: private temporary file of its own, full flush,
  // rename, folder flush. Skipped (successfully) when a newer generation
  // has already been written.
  core::Result<void> write(std::string_view bytes, std::uint64_t generation);

  // The buffer of the last text written, emptied, for the next one: stores
  // change little between saves, so the text is built without regrowing a
  // buffer or touching fresh pages. Empty when another write holds it.
  std::string take_buffer();
  void give_back(std::string buffer);

 private:
  const std::string path_;
  std::atomic<std::uint64_t> generation_{0};
  std::mutex write_mutex_;
  std::uint64_t last_written_ = 0;
  std::mutex buffer_mutex_;
  std::string buffer_;
};

}  // namespace ombrel::store
