#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

int main(int argc, char** argv) {
  // A test that talks to a closed socket must see EPIPE, not die.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);

  // Every test binary runs in a working folder of its own, so nothing a test
  // writes by a relative path lands in the source or build tree, and two
  // binaries run side by side never share one.
  std::error_code ec;
  std::string pattern = (std::filesystem::temp_directory_path(ec) / "ombrel-test-XXXXXX").string();
  if (ec || ::mkdtemp(pattern.data()) == nullptr || ::chdir(pattern.c_str()) != 0) {
    std::fprintf(stderr, "cannot make a temporary working folder\n");
    return 1;
  }
  const int result = RUN_ALL_TESTS();
  std::filesystem::remove_all(pattern, ec);
  return result;
}
