#include "core/process/run.hpp"
#include "core/process/spawn.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <mutex>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/async.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/wait.hpp"

namespace ombrel::core::process {
namespace {

using namespace std::chrono_literals;

Command shell(std::string script) {
  Command c("/bin/sh");
  c.arg("-c").arg(std::move(script));
  return c;
}

RunOutput run_ok(Command c, RunOptions o = {}) {
  auto r = test::run_sync(run(std::move(c), std::move(o)));
  if (!r) ADD_FAILURE() << "run failed: " << r.error().message;
  return r ? *r : RunOutput{};
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// True once no live process has this pid (a zombie counts as gone).
bool gone_within(pid_t pid, std::chrono::milliseconds budget) {
  auto until = std::chrono::steady_clock::now() + budget;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string all;
    if (!std::getline(stat, all)) return true;
    auto close = all.rfind(')');
    if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

pid_t read_pid_file(const std::filesystem::path& path) {
  for (int i = 0; i < 500; ++i) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST(ProcessEnvironment, SecretsDroppedChangesAppliedInOrder) {
  test::ScopedEnv env;
  env.set("OMBREL_SESSION_SECRET", "s1")
      .set("OMBREL_OIDC_CLIENT_SECRET", "s2")
      .set("AUTH_PASSWORD", "s3")
      .set("AUTH_BASIC_CREDENTIALS", "s4")
      .set("OMBREL_GITHUB_TOKEN", "s5")
      .set("OMBREL_DEPLOY_TOKEN", "s6")
      .set("OMBREL_GATEWAY_TOKEN", "s7")
      .set("OMBREL_TOVRIN_RPC_TOKEN", "s8")
      .set("OMBREL_TOVRIN_RPC_TOKEN_PROD_1", "s9")
      .set("OMBREL_TOVRIN_UPDATE_READ_TOKEN", "s10")
      .set("OMBREL_MANAGED_FILES_TOKEN_V1_G_6C_P_64", "s11")
      .set("LEMONFOX_API_KEY", "s12")
      .set("GOOGLE_OAUTH_ACCESS_TOKEN", "s13")
      .set("OMBREL_TASK_ACTIVITY_TOKEN", "s14")
      .set("TOVRIN_HOME", "/srv/agent")
      .set("OPENAI_API_KEY", "keep2")
      .set("OMBREL_TOVRIN_RPC_TOKENS", "keep3")
      .set("P19_DROP_ME", "x");

  Command c("/usr/bin/env");
  c.env("P19_A", "1").env_remove("P19_DROP_ME").env("P19_B", "2").env("P19_A", "3").env_remove("P19_B");
  // An explicit set is how a child that needs a secret gets it.
  c.env("OMBREL_TOVRIN_RPC_TOKEN", "given");
  auto out = run_ok(c);
  auto got = lines(out.stdout_bytes);
  auto has = [&](const std::string& entry) { return std::find(got.begin(), got.end(), entry) != got.end(); };
  auto has_name = [&](const std::string& name) {
    return std::any_of(got.begin(), got.end(), [&](const std::string& e) { return e.starts_with(name + "="); });
  };

  for (const char* secret : {"OMBREL_SESSION_SECRET", "OMBREL_OIDC_CLIENT_SECRET", "AUTH_PASSWORD",
                             "AUTH_BASIC_CREDENTIALS", "OMBREL_GITHUB_TOKEN", "OMBREL_DEPLOY_TOKEN",
                             "OMBREL_GATEWAY_TOKEN", "OMBREL_TOVRIN_RPC_TOKEN_PROD_1",
                             "OMBREL_TOVRIN_UPDATE_READ_TOKEN", "OMBREL_MANAGED_FILES_TOKEN_V1_G_6C_P_64",
                             "LEMONFOX_API_KEY", "GOOGLE_OAUTH_ACCESS_TOKEN", "OMBREL_TASK_ACTIVITY_TOKEN"}) {
    EXPECT_FALSE(has_name(secret)) << secret;
  }
  EXPECT_TRUE(has("OMBREL_TOVRIN_RPC_TOKEN=given"));
  EXPECT_TRUE(has("TOVRIN_HOME=/srv/agent"));
  EXPECT_TRUE(has("OPENAI_API_KEY=keep2"));
  EXPECT_TRUE(has("OMBREL_TOVRIN_RPC_TOKENS=keep3"));
  EXPECT_TRUE(has("P19_A=3"));
  EXPECT_FALSE(has_name("P19_B"));
  EXPECT_FALSE(has_name("P19_DROP_ME"));
  EXPECT_EQ(std::count_if(got.begin(), got.end(), [](auto& e) { return e.starts_with("P19_A="); }), 1);
}

// The child lists the descriptors it holds without opening any itself.
constexpr const char* kListFds =
    "i=0; while [ $i -lt 260 ]; do [ -e /proc/$$/fd/$i ] && echo $i; i=$((i+1)); done; exit 0";

TEST(ProcessDescriptors, ChildSeesExactlyStandardAndPlacedNumbers) {
  // A descriptor the parent leaked without close-on-exec must not reach the child.
  int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 0);
  int a = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int b = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Source equal to its own target: close-on-exec must still be cleared.
  int same = ::fcntl(a, F_DUPFD_CLOEXEC, 150);
  ASSERT_EQ(same >= 150, true);

  struct Case {
    std::string name;
    std::vector<FdPlacement> fds;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases = {
      {"none", {}, {"0", "1", "2"}},
      {"two fixed numbers", {{a, 197}, {b, 198}}, {"0", "1", "2", "197", "198"}},
      {"source equals target", {{same, same}}, {"0", "1", "2", std::to_string(same)}},
      {"swap", {{a, b}, {b, a}}, {"0", "1", "2", std::to_string(std::min(a, b)), std::to_string(std::max(a, b))}},
  };
  for (const auto& c : cases) {
    Command cmd = shell(kListFds);
    cmd.fds = c.fds;
    auto out = run_ok(cmd);
    EXPECT_EQ(lines(out.stdout_bytes), c.expected) << c.name;
  }
  ::close(leaked);
  ::close(a);
  ::close(b);
  ::close(same);
}

TEST(ProcessDescriptors, PlacedDescriptorCarriesData) {
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  // (dash takes single-digit descriptors only in redirections)
  Command cmd = shell("echo through-197 > /proc/$$/fd/197");
  cmd.fds = {{p[1], 197}};
  auto out = run_ok(cmd);
  ::close(p[1]);
  char buf[64] = {};
  auto n = ::read(p[0], buf, sizeof buf);
  ::close(p[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "through-197\n");
  EXPECT_TRUE(out.status.success());
}

TEST(ProcessRun, InputCwdAndBothStreams) {
  test::TempDir dir;
  Command cmd = shell("cat; pwd; echo oops >&2; exit 4");
  cmd.cwd = dir.str();
  RunOptions o;
  o.input = "request\n";
  auto out = run_ok(cmd, o);
  EXPECT_EQ(out.stdout_bytes, "request\n" + std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(out.stderr_bytes, "oops\n");
  EXPECT_EQ(out.status.to_string(), "exit status: 4");
  EXPECT_FALSE(out.status.success());
}

TEST(ProcessRun, CaptureIsBoundedAndTheChildIsNotBlocked) {
  RunOptions o;
  o.max_stdout = 1000;
  o.max_stderr = 10;
  auto out = run_ok(shell("head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2; exit 0"), o);
  EXPECT_EQ(out.stdout_bytes.size(), 1000u);
  EXPECT_EQ(out.stderr_bytes.size(), 10u);
  EXPECT_TRUE(out.stdout_truncated);
  EXPECT_TRUE(out.stderr_truncated);
  EXPECT_TRUE(out.status.success());

  auto exact = run_ok(shell("printf 1234567890"), o);
  EXPECT_EQ(exact.stdout_bytes, "1234567890");
  EXPECT_FALSE(exact.stdout_truncated);
}

TEST(ProcessRun, DeadlineStopsTheWholeGroup) {
  test::TempDir dir;
  auto pid_file = dir.path() / "grandchild.pid";
  for (auto grace : {std::chrono::milliseconds(0), std::chrono::milliseconds(100)}) {
    std::filesystem::remove(pid_file);
    RunOptions o;
    // Long enough for the shell to start its grandchild on a busy machine.
    o.deadline = 3s;
    o.terminate_grace = grace;
    auto started = std::chrono::steady_clock::now();
    auto r = test::run_sync(run(shell("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"), o));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RunError::Kind::kTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    pid_t grandchild = read_pid_file(pid_file);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(gone_within(grandchild, 5s)) << "grace " << grace.count();
  }
}

TEST(ProcessRun, SpawnFailureNamesTheOsError) {
  auto r = test::run_sync(run(Command("/nonexistent/p19-program")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, RunError::Kind::kSpawn);
  EXPECT_EQ(r.error().message, "No such file or directory (os error 2)");

  auto bare = test::run_sync(run(Command("p19-no-such-program-on-path")));
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().kind, RunError::Kind::kSpawn);

  Command bad_cwd("/bin/true");
  bad_cwd.cwd = "/nonexistent/p19";
  EXPECT_FALSE(test::run_sync(run(bad_cwd)));
}

TEST(ProcessExit, Texts) {
  struct Case {
    int raw;
    const char* text;
  };
  for (auto c : {Case{3 << 8, "exit status: 3"}, Case{0, "exit status: 0"}, Case{SIGKILL, "signal: 9 (SIGKILL)"},
                 Case{SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"}, Case{SIGTERM, "signal: 15 (SIGTERM)"},
                 Case{40, "signal: 40"}}) {
    EXPECT_EQ(ExitStatus{c.raw}.to_string(), c.text) << c.raw;
  }
  EXPECT_EQ(run_ok(shell("exit 3")).status.to_string(), "exit status: 3");
  auto killed = run_ok(shell("kill -9 $$"));
  EXPECT_EQ(killed.status.to_string(), "signal: 9 (SIGKILL)");
  EXPECT_EQ(killed.status.code(), -1);
  EXPECT_EQ(killed.status.signal(), 9);
}

TEST(ProcessChild, DropKillsTheGroupAndTryWaitReaps) {
  test::TempDir dir;
  auto pid_file = dir.path() / "grandchild.pid";
  pid_t leader = 0;
  {
    auto child = spawn(shell("sleep 30 & echo $! > '" + pid_file.string() + "'; wait"));
    ASSERT_TRUE(child);
    leader = child->pid();
    EXPECT_FALSE(child->try_wait());
    pid_t grandchild = read_pid_file(pid_file);
    ASSERT_GT(grandchild, 0);
    pid_file = std::to_string(grandchild);  // remember it past the scope
  }
  EXPECT_TRUE(gone_within(std::stoi(pid_file.string()), 5s));
  // The leader is reaped by the drop (at once, or by the blocking pool when
  // it had not ended yet), not left as a zombie: its /proc entry goes.
  bool reaped = false;
  for (int i = 0; i < 500 && !reaped; ++i) {
    reaped = !std::filesystem::exists("/proc/" + std::to_string(leader));
    if (!reaped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(reaped);

  auto quick = spawn(Command("/bin/true"));
  ASSERT_TRUE(quick);
  auto status = test::run_sync(quick->wait());
  EXPECT_TRUE(status.success());
  EXPECT_TRUE(quick->try_wait());
}

TEST(ProcessChild, InheritedStdinAndNoGroup) {
  Command cmd = shell("cut -d' ' -f5 /proc/$$/stat");
  cmd.own_process_group = false;
  auto out = run_ok(cmd);
  EXPECT_EQ(std::stoi(out.stdout_bytes), ::getpgrp());

  Command own = shell("cut -d' ' -f5 /proc/$$/stat; echo $$");
  auto mine = lines(run_ok(own).stdout_bytes);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(std::stoi(mine[0]), std::stoi(mine[1]));
}

TEST(ProcessProc, StatLinesAndIdentity) {
  struct Case {
    const char* line;
    std::optional<ProcStat> stat;
  } cases[] = {
      {"42 (a) b (c)) S 7 42 40 0 -1 4194304 1 0 0 0 3 4 0 0 20 0 1 0 123456 1 2",
       ProcStat{'S', 7, 42, 40, 123456}},
      {"42 (z) Z 1 42 40 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99", ProcStat{'Z', 1, 42, 40, 99}},
      {"42 (short) S 7 42 40 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0", std::nullopt},
      {"42 (bad) S 7 x 40 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 99", std::nullopt},
      {"no name", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_proc_stat(c.line);
    ASSERT_EQ(parsed.has_value(), c.stat.has_value()) << c.line;
    if (!parsed) continue;
    EXPECT_EQ(parsed->state, c.stat->state) << c.line;
    EXPECT_EQ(parsed->ppid, c.stat->ppid) << c.line;
    EXPECT_EQ(parsed->pgrp, c.stat->pgrp) << c.line;
    EXPECT_EQ(parsed->session, c.stat->session) << c.line;
    EXPECT_EQ(parsed->start_ticks, c.stat->start_ticks) << c.line;
  }

  auto self = read_process_identity(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->pgid, ::getpgrp());
  EXPECT_EQ(self->sid, ::getsid(0));
  EXPECT_EQ(self->exe, std::filesystem::read_symlink("/proc/self/exe").string());
  EXPECT_FALSE(boot_id().empty());
}

// Records what it is told, as the data folder's ledger would.
struct TellingRecorder final : ChildRecorder {
  std::mutex mutex;
  std::vector<ProcessIdentity> started_children;
  std::vector<ProcessIdentity> ended_children;
  void started(const ProcessIdentity& child) override {
    std::lock_guard lock(mutex);
    started_children.push_back(child);
  }
  void ended(const ProcessIdentity& child) override {
    std::lock_guard lock(mutex);
    ended_children.push_back(child);
  }
  std::size_t ended_count() {
    std::lock_guard lock(mutex);
    return ended_children.size();
  }
};

// A leader that exits 0 leaves a grandchild in its group: the group ends
// with the Child, after the leader was reaped: SIGTERM, or SIGKILL after the
// grace for one that ignores SIGTERM. The recorder hears of the end only
// once nothing of the group runs.
TEST(ProcessChild, WhatTheLeaderLeftInItsGroupEndsWithIt) {
  auto recorder = std::make_shared<TellingRecorder>();
  set_child_recorder(recorder);
  struct Case {
    const char* name;
    const char* grandchild;
  } cases[] = {
      {"terminable", "sleep 250"},
      {"ignoring SIGTERM", "trap '' TERM; exec sleep 250"},
  };
  test::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pid_file = dir.path() / (std::string(c.name) + ".pid");
    pid_t grandchild = 0;
    {
      // The leader waits for its stdin to close: one that has already ended
      // when spawn reads its identity (an ended process shows no
      // executable) is never recorded, and this test is about one that was.
      Command leader = shell("(" + std::string(c.grandchild) + ") & echo $! > '" + pid_file.string() + "'; read _; exit 0");
      leader.stdin_mode = StdinMode::kPipe;
      auto child = spawn(leader);
      ASSERT_TRUE(child);
      child->stdin_pipe.reset();
      EXPECT_TRUE(test::run_sync(child->wait()).success());
      grandchild = read_pid_file(pid_file);
      ASSERT_GT(grandchild, 0);
      // Reaping the leader alone touches nothing else of the group.
      std::this_thread::sleep_for(100ms);
      auto stat = read_proc_stat(grandchild);
      ASSERT_TRUE(stat);
      EXPECT_NE(stat->state, 'Z');
    }
    EXPECT_TRUE(gone_within(grandchild, 30s));
  }
  set_child_recorder(nullptr);
  ASSERT_TRUE(test::wait_until([&] { return recorder->ended_count() == 2; }, 30s));
  ASSERT_EQ(recorder->started_children.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const ProcessIdentity& started = recorder->started_children[i];
    EXPECT_EQ(started.pgid, started.pid);
    EXPECT_EQ(started.sid, ::getsid(0));
    EXPECT_EQ(started.exe, std::filesystem::canonical("/bin/sh").string());
    EXPECT_GT(started.start_ticks, 0u);
    EXPECT_EQ(recorder->ended_children[i].pid, started.pid);
    EXPECT_EQ(recorder->ended_children[i].start_ticks, started.start_ticks);
  }

  // A child in the service's own group is neither recorded nor ends a group.
  recorder = std::make_shared<TellingRecorder>();
  set_child_recorder(recorder);
  Command alone = shell("exit 0");
  alone.own_process_group = false;
  run_ok(alone);
  set_child_recorder(nullptr);
  EXPECT_TRUE(recorder->started_children.empty());
  EXPECT_EQ(recorder->ended_count(), 0u);
}

}  // namespace
}  // namespace ombrel::core::process
