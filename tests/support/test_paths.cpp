#include "support/test_paths.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace ombrel::test {

const std::string& source_dir() {
  static const std::string dir = OMBREL_SOURCE_DIR;
  return dir;
}

const std::string& server_binary() {
  static const std::string path = OMBREL_SERVER_BINARY;
  return path;
}

std::string find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const std::size_t colon = dirs.find(':', start);
    const std::string dir = dirs.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const std::filesystem::path candidate = std::filesystem::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

}  // namespace ombrel::test
