#include "support/test_paths.hpp"

namespace ombrel::test {

const std::string& source_dir() {
  static const std::string dir = OMBREL_SOURCE_DIR;
  return dir;
}

const std::string& server_binary() {
  static const std::string path = OMBREL_SERVER_BINARY;
  return path;
}

}  // namespace ombrel::test
