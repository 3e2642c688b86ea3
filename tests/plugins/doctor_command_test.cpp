// The sandbox command line: its golden vector, where the agent runtime is
// found, and the process limit counted from a /proc of the test's making.

#include "plugins/doctor/doctor_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

namespace ombrel::plugins {
namespace {

namespace fs = std::filesystem;

// A /proc with `tasks_per_process` tasks under numbered folders, plus
// entries that must not count.
fs::path fake_proc(const test::TempDir& dir, const std::vector<int>& tasks_per_process) {
  const fs::path proc = dir.mkdir("proc");
  fs::create_directories(proc / "self");
  int pid = 100;
  for (int tasks : tasks_per_process) {
    for (int t = 0; t < tasks; ++t) fs::create_directories(proc / std::to_string(pid) / "task" / std::to_string(t));
    ++pid;
  }
  fs::create_directories(proc / "sys" / "task" / "1");  // not a process
  fs::create_directories(proc / "999");                 // no task folder
  return proc;
}

TEST(DoctorCommand, GoldenVector) {
  test::TempDir dir;
  const fs::path proc = fake_proc(dir, {30, 10});
  const std::string exe = "/opt/x/tovrin-agent/venv/bin/tovrin";
  const std::string gen(64, 'c');
  const auto line = probe_agent_runtime(exe, "/tmp/copy/plugins", gen, proc.string());
  // The fresh /tmp is mounted before the binds, so what they bind from under
  // /tmp stays visible in the sandbox.
  const std::vector<std::string> expected = {
      "prlimit", "--cpu=5", "--as=536870912", "--nproc=72", "--fsize=1048576", "--nofile=64", "--", "bwrap",
      "--unshare-all", "--unshare-net", "--new-session", "--die-with-parent", "--clearenv", "--tmpfs", "/tmp",
      "--ro-bind", "/usr", "/usr", "--ro-bind", "/bin", "/bin", "--ro-bind", "/lib", "/lib",
      "--ro-bind-try", "/lib64", "/lib64", "--ro-bind", "/opt/x/tovrin-agent", "/opt/x/tovrin-agent",
      "--ro-bind", exe, exe, "--ro-bind", "/tmp/copy/plugins", "/doctor/plugins", "--proc", "/proc", "--dev", "/dev",
      "--dir", "/doctor/home", "--setenv", "HOME", "/doctor/home", "--setenv", "PATH",
      "/usr/bin:/bin", "--setenv", "TOVRIN_PLUGIN_DOCTOR_SCHEMA", "1", "--setenv",
      "TOVRIN_PLUGIN_DOCTOR_PROFILE_GENERATION", gen, "--", exe, "plugins", "doctor", "--json", "--schema-version",
      "1", "--plugin-root", "/doctor/plugins"};
  ASSERT_EQ(line.size(), kDoctorCommandSize);
  EXPECT_EQ(line, expected);
}

TEST(DoctorCommand, AgentRuntimeFolder) {
  test::TempDir dir;
  const std::string root = dir.str();
  dir.write("x/tovrin-agent/venv/pyvenv.cfg", "home = /usr/bin\n");
  dir.write("srv/env/pyvenv.cfg", "home = /usr/bin\n");
  dir.mkdir("link/env");
  fs::create_directory_symlink(dir.path() / "srv" / "env", dir.path() / "link" / "env" / "pyvenv.cfg");
  const std::vector<std::pair<std::string, std::string>> table = {
      // The folder name wins over a nearer pyvenv.cfg.
      {root + "/x/tovrin-agent/venv/bin/tovrin", root + "/x/tovrin-agent"},
      {root + "/srv/env/bin/tovrin", root + "/srv/env"},
      // pyvenv.cfg must be a regular file (a folder is not).
      {root + "/link/env/bin/tovrin", root + "/link/env/bin"},
      {"/usr/local/bin/tovrin", "/usr/local/bin"},
      {"tovrin", "tovrin"},
  };
  for (const auto& [exe, runtime] : table) EXPECT_EQ(agent_runtime_dir(exe), runtime) << exe;
}

TEST(DoctorCommand, ProcessLimit) {
  test::TempDir forty;
  EXPECT_EQ(doctor_process_limit(fake_proc(forty, {30, 10}).string()), 72u);
  test::TempDir none;
  EXPECT_EQ(doctor_process_limit(fake_proc(none, {}).string()), 33u);
  test::TempDir missing;
  EXPECT_EQ(doctor_process_limit((missing.path() / "absent").string()), 288u);
  // The host's own: at least this test's threads.
  EXPECT_GT(doctor_process_limit(), 33u);
  const auto line = probe_agent_runtime("/bin/tovrin", "/p", std::string(64, '0'),
                                        (missing.path() / "absent").string());
  EXPECT_EQ(line[3], "--nproc=288");
}

}  // namespace
}  // namespace ombrel::plugins
