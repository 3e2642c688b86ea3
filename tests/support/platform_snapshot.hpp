#pragma once

// Every entry under a folder with its size and modification time, so a test
// can show that reading the platform's files changed none of them.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

namespace ombrel::test {

using PlatformSnapshot = std::map<std::string, std::pair<std::uintmax_t, std::filesystem::file_time_type>>;

inline PlatformSnapshot platform_snapshot(const std::filesystem::path& root) {
  PlatformSnapshot out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_symlink() || !e.is_regular_file()) {
      out[e.path().string()] = {0, {}};
      continue;
    }
    out[e.path().string()] = {e.file_size(), e.last_write_time()};
  }
  return out;
}

}  // namespace ombrel::test
