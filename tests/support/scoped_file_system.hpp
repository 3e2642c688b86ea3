#pragma once

// Puts a filesystem in place of the operating system's for the whole process
// while the guard lives: every call of the file module (core/files/fs.hpp), in the
// test's code and in the service's, goes through it. Guards nest: each puts
// back what it found. Not for use while other threads do file work they do
// not own.

#include "core/files/fs.hpp"
#include "core/files/fs_install.hpp"

namespace ombrel::test {

class ScopedFileSystem {
 public:
  explicit ScopedFileSystem(core::FileSystem& fs) : previous_(core::detail::install_file_system(&fs)) {}
  ~ScopedFileSystem() { core::detail::install_file_system(previous_); }
  ScopedFileSystem(const ScopedFileSystem&) = delete;
  ScopedFileSystem& operator=(const ScopedFileSystem&) = delete;

 private:
  core::FileSystem* previous_;
};

}  // namespace ombrel::test
