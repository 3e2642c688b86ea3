#include "core/process/pty.hpp"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/process/proc.hpp"

namespace ombrel::core::process {

namespace {

winsize winsize_of(PtySize size) {
  winsize ws{};
  ws.ws_col = size.cols;
  ws.ws_row = size.rows;
  return ws;
}

bool is_executable_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// execve does not search PATH, and execvpe is not async-signal-safe: the
// search happens here, before the fork. A name found nowhere is kept, and
// exec then fails with ENOENT.
std::string resolve_program(const Command& command, const std::vector<std::string>& env) {
  const std::string& program = command.program;
  if (program.empty() || program.find('/') != std::string::npos) return program;
  std::string path = "/usr/local/bin:/usr/bin:/bin";
  for (const auto& entry : env) {
    if (entry.starts_with("PATH=")) path = entry.substr(5);
  }
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return program;
}

[[noreturn]] void report_and_exit(int report, int err) {
  [[maybe_unused]] ssize_t n = ::write(report, &err, sizeof err);
  ::_exit(127);
}

// The child's side, between fork and exec: async-signal-safe calls only.
[[noreturn]] void run_child(int slave, int report, const char* cwd, const char* program, char* const* argv,
                            char* const* envp) {
  auto fail = [report](int err) { report_and_exit(report, err); };
  if (::setsid() < 0) fail(errno);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) fail(errno);
  for (int target = 0; target < 3; ++target) {
    if (slave == target) {
      // dup2 onto itself keeps close-on-exec; the descriptor must survive exec.
      if (::fcntl(slave, F_SETFD, 0) < 0) fail(errno);
    } else if (::dup2(slave, target) < 0) {
      fail(errno);
    }
  }
  // Everything above 2 goes, but for the report pipe, which closes itself at exec.
  if (report > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(report - 1), 0u);
  ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0u, 0u);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (cwd != nullptr && ::chdir(cwd) < 0) fail(errno);
  ::execve(program, argv, envp);
  report_and_exit(report, errno);
}

}  // namespace

Result<PtyPair> open_pty(PtySize size) {
  int master = -1;
  int slave = -1;
  winsize ws = winsize_of(size);
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return fail(os_error_text(errno));
  PtyPair pair{UniqueFd(master), UniqueFd(slave)};
  if (::fcntl(master, F_SETFD, FD_CLOEXEC) != 0 || ::fcntl(slave, F_SETFD, FD_CLOEXEC) != 0) {
    return fail(os_error_text(errno));
  }
  return pair;
}

Result<void> resize_pty(int fd, PtySize size) {
  winsize ws = winsize_of(size);
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return fail(os_error_text(errno));
  return {};
}

Result<Child> spawn_on_pty(const Command& command, const UniqueFd& slave) {
  std::vector<std::string> env = child_environment(command);
  std::string program = resolve_program(command, env);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string argv0 = command.program;
  std::vector<std::string> args = command.args;
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(argv0.data());
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const char* cwd = command.cwd ? command.cwd->c_str() : nullptr;

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  UniqueFd report_read(report[0]);
  UniqueFd report_write(report[1]);

  // Every signal stays blocked across the fork, so no handler of the service
  // runs in the child before the child has put the defaults back.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  pid_t pid = ::fork();
  if (pid == 0) run_child(slave.get(), report_write.get(), cwd, program.c_str(), argv.data(), envp.data());
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (pid < 0) return fail(os_error_text(fork_errno));
  report_write.reset();

  int child_errno = 0;
  ssize_t got;
  do {
    got = ::read(report_read.get(), &child_errno, sizeof child_errno);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    int raw = 0;
    while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
    }
    return fail(os_error_text(child_errno));
  }

  Child child;
  child.pid_ = pid;
  child.own_group_ = true;
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    int err = errno;
    child.signal(SIGKILL);
    child.wait_blocking();
    return fail(os_error_text(err));
  }
  child.pidfd_.reset(pidfd);
  // A terminal's program outlives a crash of the service like any other
  // child (one that ignores SIGHUP keeps running once the master end goes),
  // so the next start must be able to find and end it.
  child.record_start();
  return child;
}

}  // namespace ombrel::core::process
