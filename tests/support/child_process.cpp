#include "support/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ombrel::test {

SpawnVectors::SpawnVectors(std::vector<std::string> argv, const std::map<std::string, std::string>& env)
    : argv_text_(std::move(argv)) {
  for (const auto& [k, v] : env) env_text_.push_back(k + "=" + v);
  for (auto& a : argv_text_) argv_.push_back(a.data());
  argv_.push_back(nullptr);
  for (auto& e : env_text_) envp_.push_back(e.data());
  envp_.push_back(nullptr);
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const std::map<std::string, std::string>& env) {
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  SpawnVectors vectors(std::move(argv), env);

  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, vectors.argv(), vectors.envp());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  if (rc != 0) {
    ::close(out_fd_);
    ::close(err_fd_);
    throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  }
}

ChildProcess::~ChildProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void ChildProcess::send_signal(int sig) {
  if (!status_) ::kill(pid_, sig);
}

void ChildProcess::pump(std::chrono::milliseconds budget) {
  pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
  int n = ::poll(fds, 2, static_cast<int>(budget.count()));
  if (n <= 0) return;
  char buffer[4096];
  for (int i = 0; i < 2; ++i) {
    if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0) {
      ::close(fds[i].fd);
      (i == 0 ? out_fd_ : err_fd_) = -1;
    }
  }
}

bool ChildProcess::wait_for_stderr(const std::string& needle, std::chrono::milliseconds deadline, std::size_t from) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (err_.find(needle, from) == std::string::npos) {
    if (err_fd_ < 0) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    pump(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
  }
  return true;
}

bool ChildProcess::wait_for_stdout(const std::string& needle, std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (out_.find(needle) == std::string::npos) {
    if (out_fd_ < 0 && err_fd_ < 0) return false;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    if (out_fd_ < 0) {
      // stdout closed: keep draining stderr but the needle cannot appear.
      return false;
    }
    pump(std::chrono::duration_cast<std::chrono::milliseconds>(until - now));
  }
  return true;
}

std::optional<ExitStatus> ChildProcess::wait(std::chrono::milliseconds deadline) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + deadline;
  while (true) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Drain whatever is left in the pipes.
      while (out_fd_ >= 0 || err_fd_ >= 0) pump(std::chrono::milliseconds(200));
      ExitStatus s;
      if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
      if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
      status_ = s;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      status_ = ExitStatus{-1, SIGKILL};
      return std::nullopt;
    }
    if (out_fd_ >= 0 || err_fd_ >= 0) pump(std::chrono::milliseconds(20));
    else ::usleep(5000);
  }
}

std::optional<ExitStatus> ChildProcess::poll_exit() {
  if (status_) return status_;
  int st = 0;
  if (::waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
  while (out_fd_ >= 0 || err_fd_ >= 0) pump(std::chrono::milliseconds(200));
  ExitStatus s;
  if (WIFEXITED(st)) s.code = WEXITSTATUS(st);
  if (WIFSIGNALED(st)) s.signal = WTERMSIG(st);
  status_ = s;
  return status_;
}

RunResult run_program(const std::string& program, const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds deadline) {
  ChildProcess child(program, {}, env);
  auto status = child.wait(deadline);
  return RunResult{status, child.out(), child.err()};
}

std::vector<std::string> running_command_lines() {
  std::vector<std::string> out;
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int fd = ::open((it->path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string line;
    char buffer[4096];
    ssize_t n = 0;
    for (;;) {
      n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        line.append(buffer, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;
      }
    }
    ::close(fd);
    if (n == 0) out.push_back(std::move(line));
  }
  return out;
}

}  // namespace ombrel::test
