#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_paths.hpp"

namespace ombrel::test {

// A folder whose ancestors are neither group- nor world-writable, so the
// socket-directory walk accepts them: the tests' own working folder lies under
// the sticky temporary folder, which the walk refuses by design. Removed with
// its contents at the end.
class PrivateTree {
 public:
  // Tries the build folder, then the home folder, then the file system's
  // root (writable only for root), and keeps the first whose ancestors pass:
  // a checkout under the sticky temporary folder still gets a tree.
  PrivateTree() {
    const char* home = std::getenv("HOME");
    const std::filesystem::path candidates[] = {base(), home != nullptr ? home : "", "/"};
    for (const auto& candidate : candidates) {
      if (candidate.empty()) continue;
      std::string pattern = (candidate / ".broker-tree-XXXXXX").string();
      if (::mkdtemp(pattern.data()) == nullptr) continue;
      root_ = pattern;
      if (usable()) return;
      remove();
    }
  }
  ~PrivateTree() { remove(); }
  PrivateTree(const PrivateTree&) = delete;
  PrivateTree& operator=(const PrivateTree&) = delete;

  // Whether every ancestor passes the walk for the service's own group.
  bool usable() const {
    if (root_.empty()) return false;
    for (std::filesystem::path p = root_;; p = p.parent_path()) {
      struct stat st{};
      if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || (st.st_mode & S_IWOTH)) return false;
      if ((st.st_mode & S_IWGRP) && st.st_gid != ::getegid()) return false;
      if (p == p.parent_path()) return true;
    }
  }
  // Creates the folder (and its parents) and sets its mode.
  std::string dir(const std::string& relative, mode_t mode = 0700) const {
    const auto p = root_ / relative;
    std::filesystem::create_directories(p);
    ::chmod(p.c_str(), mode);
    return p.string();
  }
  std::string path(const std::string& relative) const { return (root_ / relative).string(); }

 private:
  void remove() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
    root_.clear();
  }
  static std::filesystem::path base() { return std::filesystem::path(server_binary()).parent_path(); }

  std::filesystem::path root_;
};

}  // namespace ombrel::test

#define REQUIRE_PRIVATE_TREE(tree)                                                        \
  if (!(tree).usable())                                                                   \
  GTEST_SKIP() << "no folder here without a group- or world-writable ancestor"
