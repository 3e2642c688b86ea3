#include "tovrin/runners/script_run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/async.hpp"
#include "support/layout.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"
#include "tovrin/discovery.hpp"

namespace ombrel::tovrin {
namespace {

// Prints what the child was given: its arguments, working folder, module
// path, one variable and its standard input.
constexpr std::string_view kEcho =
    "import json, os, sys\n"
    "print(json.dumps({'argv': sys.argv[1:], 'cwd': os.getcwd(), 'path': os.environ.get('PYTHONPATH'),\n"
    "                  'probe': os.environ.get('OM_PROBE'), 'input': sys.stdin.read()}))\n";

nlohmann::json ran_json(ScriptRun run) {
  auto ran = test::run_sync(run_script(std::move(run)));
  EXPECT_TRUE(ran) << ran.error().message;
  if (!ran) return nullptr;
  EXPECT_TRUE(ran->status.success()) << ran->stderr_bytes;
  return nlohmann::json::parse(ran->stdout_bytes);
}

TEST(RunScript, InlineAndFileScriptsGetArgumentsEnvironmentInputAndTheModulePathLast) {
  test::TempDir dir;
  const Layout layout = test::layout_for_home(dir.str());
  auto file = write_embedded_script(layout, kEcho);
  ASSERT_TRUE(file) << file.error().message;

  for (bool inline_script : {true, false}) {
    SCOPED_TRACE(inline_script ? "inline" : "file");
    ScriptRun run;
    run.interpreter = "/usr/bin/python3";
    (inline_script ? run.inline_source : run.file) = inline_script ? std::string(kEcho) : *file;
    run.args = {"a b", "-c"};
    // The module path wins over a PYTHONPATH the caller's changes set.
    run.env("PYTHONPATH", "/caller").env("OM_PROBE", "x").env_remove("OM_PROBE").env("OM_PROBE", "y");
    run.module_path = "/modules";
    run.cwd = dir.str();
    run.input = "request";
    const auto seen = ran_json(std::move(run));
    EXPECT_EQ(seen["argv"], nlohmann::json::array({"a b", "-c"}));
    EXPECT_EQ(seen["cwd"], std::filesystem::canonical(dir.path()).string());
    EXPECT_EQ(seen["path"], "/modules");
    EXPECT_EQ(seen["probe"], "y");
    EXPECT_EQ(seen["input"], "request");
  }
}

TEST(RunScript, BoundsOutputAndDiscardsItWhenAsked) {
  ScriptRun loud;
  loud.interpreter = "/usr/bin/python3";
  loud.inline_source = "import sys; sys.stdout.write('x' * 5000); sys.stderr.write('y' * 5000)";
  loud.max_output = 100;
  ScriptRun quiet = loud;
  quiet.discard_output = true;

  auto capped = test::run_sync(run_script(std::move(loud)));
  ASSERT_TRUE(capped) << capped.error().message;
  EXPECT_EQ(capped->stdout_bytes, std::string(100, 'x'));
  EXPECT_EQ(capped->stderr_bytes, std::string(100, 'y'));
  EXPECT_TRUE(capped->stdout_truncated && capped->stderr_truncated);

  auto discarded = test::run_sync(run_script(std::move(quiet)));
  ASSERT_TRUE(discarded) << discarded.error().message;
  EXPECT_TRUE(discarded->status.success());
  EXPECT_TRUE(discarded->stdout_bytes.empty() && discarded->stderr_bytes.empty());
}

// Long enough that no completing child ever meets it on a busy machine.
constexpr auto kPatient = std::chrono::seconds(60);

ScriptRun shell_script(std::string source) {
  ScriptRun run;
  run.interpreter = "/bin/sh";
  run.inline_source = std::move(source);
  run.deadline = kPatient;
  run.max_output = 1000;
  return run;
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

// Every script runs through here, so each bound is checked once for all its
// callers: the caps per stream, the deadline, the group that ends with the
// run. How a caller words each outcome is its own test's.
TEST(RunScript, EachRunIsBounded) {
  using Kind = core::process::RunError::Kind;
  using namespace std::chrono_literals;
  test::TempDir dir;
  const auto grandchild_file = dir.path() / "grandchild";
  struct Case {
    const char* what;
    std::string source;
    std::chrono::steady_clock::duration deadline;
    std::optional<std::size_t> max_stderr;
    std::optional<Kind> failure;  // none: the run completes
    std::size_t stdout_size = 0;
    bool stdout_truncated = false;
    bool stderr_truncated = false;
    bool grandchild = false;  // the pid of a background child is in the file
  } cases[] = {
      {"exactly the cap", "head -c 1000 /dev/zero", kPatient, {}, {}, 1000},
      {"one byte past the cap", "head -c 1001 /dev/zero", kPatient, {}, {}, 1000, true},
      {"standard error's own cap", "head -c 11 /dev/zero >&2; head -c 1000 /dev/zero", kPatient, 10, {}, 1000, false,
       true},
      {"pipes closed, still running", "exec >&- 2>&-; sleep 60", 300ms, {}, Kind::kTimedOut},
      // The child exits at once, its background child keeps the pipes open:
      // no end of file, so the deadline ends the run and takes the group with
      // it. The deadline leaves a loaded machine time to write the pid.
      {"a descendant holding the pipes", "sleep 60 & echo $! > '" + grandchild_file.string() + "'; exit 0", 2s, {},
       Kind::kTimedOut, 0, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptRun run = shell_script(c.source);
    run.deadline = c.deadline;
    run.max_stderr = c.max_stderr;
    auto ran = test::run_sync(run_script(std::move(run)));
    if (c.failure) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().kind, *c.failure);
    } else {
      ASSERT_TRUE(ran) << ran.error().message;
      EXPECT_TRUE(ran->status.success());
      EXPECT_EQ(ran->stdout_bytes.size(), c.stdout_size);
      EXPECT_EQ(ran->stdout_truncated, c.stdout_truncated);
      EXPECT_EQ(ran->stderr_truncated, c.stderr_truncated);
    }
    if (c.grandchild) {
      const pid_t grandchild = read_pid(grandchild_file);
      EXPECT_TRUE(test::wait_until([&] { return process_gone(grandchild); })) << grandchild;
    }
  }

  ScriptRun missing = shell_script("exit 0");
  missing.interpreter = "/nonexistent/program";
  auto not_started = test::run_sync(run_script(std::move(missing)));
  ASSERT_FALSE(not_started);
  EXPECT_EQ(not_started.error().kind, Kind::kSpawn);
}

// A run told to end at its capture limit ends as soon as a stream passes
// it, whether or not a deadline races it and whether the readers have a
// grace: the child, still running, is killed with its group. Its deadline
// is on a clock nobody moves, so only the limit can end these runs (a run
// that missed it would end with the child, after 60 s, and succeed).
TEST(RunScript, AStreamPastItsCapEndsTheRunAtOnceWhenAsked) {
  core::ManualClock clock;
  test::TempDir dir;
  const auto child_file = dir.path() / "child";
  struct Case {
    const char* what;
    const char* stream;  // the shell's redirection of the flood
    int failed_stream;
    bool deadline;
    bool grace;
  } cases[] = {
      {"standard output, no deadline", "", 1, false, false},
      {"standard error, with a deadline", ">&2", 2, true, false},
      {"standard output, with a deadline and a grace", "", 1, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(child_file);
    ScriptRun run = shell_script("echo $$ > '" + child_file.string() + "'; head -c 1001 /dev/zero " + c.stream +
                                 "; exec sleep 60");
    run.end_past_capture_limit = true;
    run.deadline.reset();
    if (c.deadline) {
      run.deadline = std::chrono::seconds(1);
      run.deadline_clock = &clock;
    }
    if (c.grace) run.output_grace = std::chrono::seconds(1);
    auto ran = test::run_sync(run_script(std::move(run)));
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error().kind, core::process::RunError::Kind::kIo);
    EXPECT_EQ(ran.error().message, core::process::kCaptureLimitPassed);
    EXPECT_EQ(ran.error().stream, c.failed_stream);
    const pid_t child = read_pid(child_file);
    EXPECT_TRUE(test::wait_until([&] { return process_gone(child); })) << child;
  }
}

// A bound that refuses more than its cap, as the skill surface bridge runs:
// exactly the cap on each stream is a whole answer, one byte more ends the
// run even when the child then exits with 0. The run never judges the exit
// status or the bytes.
TEST(RunScript, ACapThatRefusesMoreHoldsPerStreamAndLeavesTheOutputAlone) {
  constexpr std::size_t kCap = 1'048'576;
  const std::string cap = std::to_string(kCap);
  const std::string past = std::to_string(kCap + 1);
  struct Case {
    const char* what;
    std::string source;
    bool refused;
    int code = 0;
    std::string out;  // expected standard output, when not only its size
    std::size_t out_size = 0;
    std::size_t err_size = 0;
  } cases[] = {
      {"nothing at all", "exit 0", false, 0, {}, 0, 0},
      {"exactly the cap on standard output", "head -c " + cap + " /dev/zero", false, 0, {}, kCap},
      {"the cap on both streams", "head -c " + cap + " /dev/zero; head -c " + cap + " /dev/zero >&2", false, 0, {},
       kCap, kCap},
      {"one byte past on standard output", "head -c " + past + " /dev/zero; exit 0", true, 0, {}, 0, 0},
      {"one byte past on standard error", "head -c " + past + " /dev/zero >&2; exit 0", true, 0, {}, 0, 0},
      {"exit 3", "printf ok; exit 3", false, 3, "ok", 2},
      {"invalid UTF-8", R"(printf '\377\376a\300')", false, 0, "\xff\xfe" "a\xc0", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptRun run = shell_script(c.source);
    run.max_output = kCap;
    run.end_past_capture_limit = true;
    auto ran = test::run_sync(run_script(std::move(run)));
    if (c.refused) {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().kind, core::process::RunError::Kind::kIo);
      continue;
    }
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_TRUE(ran->status.exited());
    EXPECT_EQ(ran->status.code(), c.code);
    EXPECT_EQ(ran->stdout_bytes.size(), c.out_size);
    EXPECT_EQ(ran->stderr_bytes.size(), c.err_size);
    if (!c.out.empty()) EXPECT_EQ(ran->stdout_bytes, c.out);
    EXPECT_FALSE(ran->stdout_truncated || ran->stderr_truncated);
  }
}

TEST(RunScript, TheDeadlineCountsOnTheGivenClockAndAnAbandonedRunLeavesNothing) {
  core::ManualClock clock;
  test::TempDir dir;
  const auto child_file = dir.path() / "child";
  ScriptRun hung = shell_script("echo $$ > '" + child_file.string() + "'; exec sleep 60");
  hung.deadline = std::chrono::seconds(1);
  hung.deadline_clock = &clock;
  test::ContextThread thread;
  auto pending = boost::asio::co_spawn(thread.io(), run_script(std::move(hung)), boost::asio::use_future);
  // Real time passing does not end it; the clock moved past the deadline does.
  ASSERT_TRUE(test::wait_until([&] { return clock.sleeper_count() > 0 && holds_pid(child_file); }));
  clock.advance(std::chrono::seconds(2));
  auto ran = pending.get();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error().kind, core::process::RunError::Kind::kTimedOut);
  const pid_t timed_out_child = read_pid(child_file);
  EXPECT_TRUE(test::wait_until([&] { return process_gone(timed_out_child); })) << timed_out_child;

  // A caller that gives up leaves no process behind.
  std::filesystem::remove(child_file);
  using namespace boost::asio::experimental::awaitable_operators;
  auto abandoned = [&]() -> boost::asio::awaitable<bool> {
    auto give_up = [&]() -> boost::asio::awaitable<void> {
      // Only once the child is known to run and has written its pid.
      while (!holds_pid(child_file)) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(5));
        co_await timer.async_wait(boost::asio::use_awaitable);
      }
    };
    auto outcome = co_await (run_script(shell_script("echo $$ > '" + child_file.string() + "'; exec sleep 60")) ||
                             give_up());
    co_return outcome.index() == 1;
  };
  EXPECT_TRUE(test::run_sync(abandoned()));
  const pid_t child = read_pid(child_file);
  EXPECT_TRUE(test::wait_until([&] { return process_gone(child); })) << child;
}

TEST(InstallScript, RunsInTheInstallWithItsInterpreterAndModulePath) {
  test::TempDir dir;
  dir.write("home/.tovrin/tovrin-agent/tovrin_cli/models.py", "");
  const std::string install = (dir.path() / "home/.tovrin/tovrin-agent").string();
  const Layout layout = test::layout_of({{"HOME", dir.str() + "/home"}, {"PYTHONPATH", "/extra"}});

  auto script = install_script(layout, kEcho);
  ASSERT_TRUE(script) << script.error().message;
  EXPECT_EQ(script->interpreter, "python3") << "no venv in the install";
  EXPECT_EQ(script->cwd, install);
  EXPECT_EQ(script->module_path, install + ":/extra");
  EXPECT_TRUE(script->inline_source.empty());
  EXPECT_EQ(std::filesystem::path(script->file).parent_path().string(), layout.scripts_dir());

  // A scripts folder that is not ours is refused.
  test::TempDir other;
  std::filesystem::create_directories(other.path() / "home/.tovrin");
  std::filesystem::create_symlink(dir.path(), other.path() / "home/.tovrin/.ombrel-scripts");
  EXPECT_FALSE(install_script(test::layout_for_home(other.str() + "/home"), kEcho));
}

}  // namespace
}  // namespace ombrel::tovrin
