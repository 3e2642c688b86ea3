#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ombrel::test {

// The argument and environment arrays posix_spawn takes, owning their text.
class SpawnVectors {
 public:
  SpawnVectors(std::vector<std::string> argv, const std::map<std::string, std::string>& env);
  char* const* argv() { return argv_.data(); }
  char* const* envp() { return envp_.data(); }

 private:
  std::vector<std::string> argv_text_;
  std::vector<std::string> env_text_;
  std::vector<char*> argv_;
  std::vector<char*> envp_;
};

struct ExitStatus {
  int code = -1;    // exit code when the process exited
  int signal = 0;   // terminating signal, 0 when it exited
};

// A child process with an explicit environment whose stdout and stderr are
// collected. The child is killed when the object is destroyed.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  void send_signal(int sig);
  // Reads output until `needle` appears on stdout, the child exits or the
  // deadline passes; returns whether it appeared.
  bool wait_for_stdout(const std::string& needle, std::chrono::milliseconds deadline);
  // The same for stderr; with `from`, only output collected from that byte on
  // counts (err().size() taken before an action finds the action's own line).
  bool wait_for_stderr(const std::string& needle, std::chrono::milliseconds deadline, std::size_t from = 0);
  // Waits for exit, killing the child after `deadline`; nullopt when it had
  // to be killed.
  std::optional<ExitStatus> wait(std::chrono::milliseconds deadline);
  // The exit status when the child has already exited; never waits.
  std::optional<ExitStatus> poll_exit();

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }

 private:
  void pump(std::chrono::milliseconds budget);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<ExitStatus> status_;
};

// Runs a program to completion (killed after `deadline`).
struct RunResult {
  std::optional<ExitStatus> status;
  std::string out;
  std::string err;
};
RunResult run_program(const std::string& program, const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds deadline = std::chrono::seconds(20));

// The command lines (arguments joined by NUL bytes) of the processes running
// now. A process that ends while /proc is read is simply left out: reading
// its cmdline then fails with ESRCH, which a stream turns into an exception.
std::vector<std::string> running_command_lines();

}  // namespace ombrel::test
