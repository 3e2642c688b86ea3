#include <gtest/gtest.h>

#include <chrono>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include <unistd.h>

#include "core/runtime/blocking.hpp"
#include "core/time/budget_clock.hpp"

int main(int argc, char** argv) {
  // A test that talks to a closed socket must see EPIPE, not die.
  std::signal(SIGPIPE, SIG_IGN);
  ::testing::InitGoogleTest(&argc, argv);
  // Work budgets count CPU time here: a busy machine must not decide a test.
  ombrel::core::count_thread_cpu_time_for_budgets();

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
  // As the server's entry point does: writes and waits a test left running
  // on the blocking pool end before the statics they use are destroyed.
  // One that never ends is reported, and the process leaves without running
  // destructors under it.
  const bool drained = ombrel::core::default_blocking_pool().shutdown_within(std::chrono::minutes(1));
  std::filesystem::remove_all(pattern, ec);
  if (!drained) {
    std::fprintf(stderr, "a blocking-pool job was still running a minute after the last test\n");
    std::fflush(nullptr);
    std::_Exit(result);
  }
  return result;
}
