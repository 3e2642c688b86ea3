#include "skills/bounded_child.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <sys/wait.h>

#include <fstream>
#include <optional>
#include <string>

#include "support/async.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace ombrel::skills {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Long enough that no completing child ever meets it on a busy machine.
constexpr auto kPatient = std::chrono::seconds(60);

core::process::Command shell(std::string script) {
  core::process::Command command("/bin/sh");
  command.arg("-c").arg(std::move(script));
  return command;
}

std::expected<ChildOutput, http::ApiError> run(const std::string& script, std::chrono::steady_clock::duration timeout,
                                               std::size_t cap) {
  return test::run_sync(run_bounded_child(shell(script), timeout, cap, core::real_clock()));
}

// A process that is gone or only waits to be reaped by someone else.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

bool holds_pid(const std::filesystem::path& file) {
  pid_t pid = 0;
  return (std::ifstream(file) >> pid) && pid > 0;
}

pid_t read_pid(const std::filesystem::path& file) {
  pid_t pid = 0;
  test::wait_or_throw([&] { return (std::ifstream(file) >> pid) && pid > 0; }, "pid file " + file.string());
  return pid;
}

TEST(BoundedChild, CompletedRunsKeepBytesAndStatus) {
  constexpr std::size_t kCap = 100'000;  // many reads of 8 KiB
  struct Case {
    const char* what;
    std::string script;
    int exit_code;
    std::size_t out_size;
    std::size_t err_size;
  } cases[] = {
      {"nothing at all", "exit 0", 0, 0, 0},
      {"exactly the cap on stdout", "head -c 100000 /dev/zero", 0, kCap, 0},
      {"the cap on each stream at once", "head -c 100000 /dev/zero; head -c 100000 /dev/zero >&2", 0, kCap, kCap},
      {"a failing exit is still a run", "printf abc; printf de >&2; exit 3", 3, 3, 2},
  };
  for (const auto& c : cases) {
    auto ran = run(c.script, kPatient, kCap);
    ASSERT_TRUE(ran) << c.what << ": " << ran.error().message;
    EXPECT_TRUE(WIFEXITED(ran->status)) << c.what;
    EXPECT_EQ(WEXITSTATUS(ran->status), c.exit_code) << c.what;
    EXPECT_EQ(ran->stdout_bytes.size(), c.out_size) << c.what;
    EXPECT_EQ(ran->stderr_bytes.size(), c.err_size) << c.what;
  }
  auto killed = run("kill -9 $$", kPatient, kCap);
  ASSERT_TRUE(killed);
  EXPECT_TRUE(WIFSIGNALED(killed->status) && WTERMSIG(killed->status) == 9);

  // Bytes come back as read: no decoding, no redaction.
  auto raw = run(R"(printf 'a\377\376b\0c'; printf 'password=hunter2' >&2)", kPatient, kCap);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->stdout_bytes, std::string("a\xff\xfe" "b\0c", 6));
  EXPECT_EQ(raw->stderr_bytes, "password=hunter2");
}

TEST(BoundedChild, RefusalsAndDeadline) {
  struct Case {
    const char* what;
    std::string script;
    std::chrono::steady_clock::duration timeout;
    std::uint16_t status;
    std::string_view message;
  } cases[] = {
      {"one byte past the cap on stdout, exit 0", "head -c 1001 /dev/zero", kPatient, 502, kBoundedChildUnavailable},
      {"one byte past the cap on stderr", "head -c 1001 /dev/zero >&2", kPatient, 502, kBoundedChildUnavailable},
      {"pipes closed, still running", "exec >&- 2>&-; sleep 60", 300ms, 504, kBoundedChildTimedOut},
  };
  for (const auto& c : cases) {
    auto ran = run(c.script, c.timeout, 1000);
    ASSERT_FALSE(ran) << c.what;
    EXPECT_EQ(ran.error().status, c.status) << c.what;
    EXPECT_EQ(ran.error().message, c.message) << c.what;
  }
  auto missing = test::run_sync(
      run_bounded_child(core::process::Command("/nonexistent/program"), kPatient, 1000, core::real_clock()));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().status, 502);
  EXPECT_EQ(missing.error().message, kBoundedChildUnavailable);
}

TEST(BoundedChild, NothingOutlivesTheRun) {
  test::TempDir dir;
  // The child exits at once, its background child keeps the pipes open: no
  // end of file, so the deadline ends the run and takes the group with it.
  const auto grandchild_file = dir.path() / "grandchild";
  // The deadline leaves a loaded machine time to start the shell and write
  // the pid before the group is killed.
  auto ran = run("sleep 60 & echo $! > '" + grandchild_file.string() + "'; exit 0", 2s, 1000);
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().status, 504);
  const pid_t grandchild = read_pid(grandchild_file);
  EXPECT_TRUE(test::wait_until([&] { return process_gone(grandchild); })) << grandchild;

  // A caller that gives up leaves no process behind.
  const auto child_file = dir.path() / "child";
  auto abandoned = [&]() -> boost::asio::awaitable<bool> {
    auto give_up = [&]() -> boost::asio::awaitable<void> {
      // Only once the child is known to run and has written its pid (the
      // file exists a moment before it holds one).
      while (!holds_pid(child_file)) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 5ms);
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    };
    auto outcome = co_await (run_bounded_child(shell("echo $$ > '" + child_file.string() + "'; exec sleep 60"),
                                               kPatient, 1000, core::real_clock()) ||
                             give_up());
    co_return outcome.index() == 1;
  };
  EXPECT_TRUE(test::run_sync(abandoned()));
  const pid_t child = read_pid(child_file);
  EXPECT_TRUE(test::wait_until([&] { return process_gone(child); })) << child;
}

TEST(BoundedChild, StandardInputIsTheNullDeviceUnlessGiven) {
  auto ran = run("cat; echo done", kPatient, 1000);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(ran->stdout_bytes, "done\n");
}

}  // namespace
}  // namespace ombrel::skills
