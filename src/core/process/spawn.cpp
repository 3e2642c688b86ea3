#include "core/process/spawn.hpp"

#include "core/runtime/blocking.hpp"
#include "core/async/once.hpp"
#include "core/process/groups.hpp"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace ombrel::core::process {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kDeniedNames[] = {
    "OMBREL_SESSION_SECRET",
    "OMBREL_OIDC_CLIENT_SECRET",
    "AUTH_PASSWORD",
    "AUTH_BASIC_CREDENTIALS",
    "OMBREL_GITHUB_TOKEN",
    "OMBREL_DEPLOY_TOKEN",
    "OMBREL_GATEWAY_TOKEN",
    "OMBREL_TOVRIN_RPC_TOKEN",
    "OMBREL_TOVRIN_UPDATE_READ_TOKEN",
    // What the activity route takes as the platform's word: an agent's tool
    // must not post activity in the service's name.
    "OMBREL_TASK_ACTIVITY_TOKEN",
    "LEMONFOX_API_KEY",
    "GOOGLE_OAUTH_ACCESS_TOKEN",
};

// Per-gateway RPC tokens and the managed-files capability tokens.
constexpr std::string_view kDeniedPrefixes[] = {
    "OMBREL_TOVRIN_RPC_TOKEN_",
    "OMBREL_MANAGED_FILES_TOKEN_",
};

std::string_view entry_name(std::string_view entry) {
  auto eq = entry.find('=');
  return eq == std::string_view::npos ? entry : entry.substr(0, eq);
}

// Writes to a child's standard input must fail with EPIPE, not end the
// service; the child itself gets the default disposition back.
void ignore_sigpipe() {
  struct sigaction current{};
  if (::sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_DFL) {
    ::signal(SIGPIPE, SIG_IGN);
  }
}

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

Result<std::pair<UniqueFd, UniqueFd>> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error_text(errno));
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

class SpawnAttr {
 public:
  SpawnAttr() { ::posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

struct InstalledRecorder {
  std::mutex mutex;
  std::shared_ptr<ChildRecorder> recorder;
};

InstalledRecorder& installed_recorder() {
  static InstalledRecorder installed;
  return installed;
}

std::shared_ptr<ChildRecorder> current_recorder() {
  auto& installed = installed_recorder();
  std::lock_guard lock(installed.mutex);
  return installed.recorder;
}

// What is left of a reaped leader's group gets SIGTERM, and SIGKILL once
// the grace has passed with members still in it; the recorder hears of the
// end after that. The wait polls on the blocking pool: nothing here may hold
// the thread that drops the child.
void end_remaining_group(pid_t pgid, std::shared_ptr<ChildRecorder> recorder, ProcessIdentity identity) {
  if (!group_has_members(pgid)) {
    if (recorder) recorder->ended(identity);
    return;
  }
  ::kill(-pgid, SIGTERM);
  auto finish = [pgid, recorder, identity] {
    await_groups_end({pgid}, kGroupEndGrace);
    if (recorder) recorder->ended(identity);
  };
  try {
    default_blocking_pool().submit(finish);
  } catch (...) {
    // No pool any more (the process is ending): no grace either.
    ::kill(-pgid, SIGKILL);
    if (recorder) recorder->ended(identity);
  }
}

}  // namespace

void set_child_recorder(std::shared_ptr<ChildRecorder> recorder) {
  auto& installed = installed_recorder();
  std::lock_guard lock(installed.mutex);
  installed.recorder = std::move(recorder);
}

bool is_denied_env_name(std::string_view name) {
  for (auto denied : kDeniedNames) {
    if (name == denied) return true;
  }
  for (auto prefix : kDeniedPrefixes) {
    if (name.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<std::string> child_environment(const Command& command) {
  std::vector<std::string> out;
  for (char** e = command.clear_env ? nullptr : environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (is_denied_env_name(entry_name(entry))) continue;
    out.emplace_back(entry);
  }
  for (const auto& change : command.env_changes) {
    std::erase_if(out, [&](const std::string& entry) { return entry_name(entry) == change.name; });
    if (change.value) out.push_back(change.name + "=" + *change.value);
  }
  return out;
}

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }
int ExitStatus::signal() const { return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }
bool ExitStatus::core_dumped() const { return WIFSIGNALED(raw) && WCOREDUMP(raw); }

std::string ExitStatus::to_string() const {
  if (exited()) return fmt::format("exit status: {}", code());
  int sig = signal();
  std::string out = fmt::format("signal: {}", sig);
  if (auto name = signal_name(sig); !name.empty()) out += fmt::format(" ({})", name);
  if (core_dumped()) out += " (core dumped)";
  return out;
}

std::string_view signal_name(int sig) {
  switch (sig) {
    case SIGHUP: return "SIGHUP";
    case SIGINT: return "SIGINT";
    case SIGQUIT: return "SIGQUIT";
    case SIGILL: return "SIGILL";
    case SIGTRAP: return "SIGTRAP";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGKILL: return "SIGKILL";
    case SIGUSR1: return "SIGUSR1";
    case SIGSEGV: return "SIGSEGV";
    case SIGUSR2: return "SIGUSR2";
    case SIGPIPE: return "SIGPIPE";
    case SIGALRM: return "SIGALRM";
    case SIGTERM: return "SIGTERM";
    case SIGSTKFLT: return "SIGSTKFLT";
    case SIGCHLD: return "SIGCHLD";
    case SIGCONT: return "SIGCONT";
    case SIGSTOP: return "SIGSTOP";
    case SIGTSTP: return "SIGTSTP";
    case SIGTTIN: return "SIGTTIN";
    case SIGTTOU: return "SIGTTOU";
    case SIGURG: return "SIGURG";
    case SIGXCPU: return "SIGXCPU";
    case SIGXFSZ: return "SIGXFSZ";
    case SIGVTALRM: return "SIGVTALRM";
    case SIGPROF: return "SIGPROF";
    case SIGWINCH: return "SIGWINCH";
    case SIGIO: return "SIGIO";
    case SIGPWR: return "SIGPWR";
    case SIGSYS: return "SIGSYS";
    default: return "";
  }
}

std::string os_error_text(int err) {
  char buffer[256];
  const char* text = ::strerror_r(err, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, err);
}

Child::Child(Child&& other) noexcept
    : stdin_pipe(std::move(other.stdin_pipe)),
      stdout_pipe(std::move(other.stdout_pipe)),
      stderr_pipe(std::move(other.stderr_pipe)),
      pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::move(other.pidfd_)),
      own_group_(other.own_group_),
      status_(std::exchange(other.status_, std::nullopt)),
      recorder_(std::move(other.recorder_)),
      identity_(std::move(other.identity_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    reap_or_hand_off();
    stdin_pipe = std::move(other.stdin_pipe);
    stdout_pipe = std::move(other.stdout_pipe);
    stderr_pipe = std::move(other.stderr_pipe);
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::move(other.pidfd_);
    own_group_ = other.own_group_;
    status_ = std::exchange(other.status_, std::nullopt);
    recorder_ = std::move(other.recorder_);
    identity_ = std::move(other.identity_);
  }
  return *this;
}

Child::~Child() { reap_or_hand_off(); }

void Child::reap_or_hand_off() {
  stdin_pipe.reset();
  stdout_pipe.reset();
  stderr_pipe.reset();
  if (pid_ <= 0) return;
  auto recorder = std::move(recorder_);
  recorder_.reset();
  if (!status_) {
    signal(SIGKILL);
    if (!try_wait()) {
      // SIGKILL cannot be refused, but a child in uninterruptible sleep ends
      // later; its reaping must not hold up the caller.
      pid_t pid = pid_;
      try {
        default_blocking_pool().submit([pid] {
          int raw = 0;
          while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
          }
        });
      } catch (...) {
        int raw = 0;
        while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
      }
    }
    // Its whole group had SIGKILL.
    if (recorder) recorder->ended(identity_);
  } else if (own_group_) {
    // The leader ended by itself; what it started may still run (a
    // grandchild holding its pipes, a daemon it forked).
    end_remaining_group(pid_, std::move(recorder), identity_);
  }
  pid_ = -1;
  pidfd_.reset();
  status_.reset();
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) status_ = ExitStatus{raw};
  return status_;
}

ExitStatus Child::wait_blocking() {
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  status_ = ExitStatus{raw};
  return *status_;
}

asio::awaitable<ExitStatus> Child::wait() {
  if (auto done = try_wait()) co_return *done;
  if (pid_ <= 0) co_return ExitStatus{};
  // The descriptor object closes what it holds, so it gets a duplicate.
  int dup = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) {
    co_return co_await blocking([this] { return wait_blocking(); });
  }
  asio::posix::stream_descriptor readable(co_await asio::this_coro::executor, dup);
  while (true) {
    if (auto done = try_wait()) co_return *done;
    co_await readable.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable);
  }
}

void Child::signal(int sig) {
  if (pid_ <= 0) return;
  if (own_group_) {
    // An unreaped leader keeps the group's number taken, and so does any
    // member left after it was reaped; an empty group's number is free for
    // another process to take.
    if (!status_ || group_has_members(pid_)) ::kill(-pid_, sig);
  } else if (!status_) {
    ::kill(pid_, sig);
  }
}

Result<Child> spawn(const Command& command) {
  once_per_process<&ignore_sigpipe>();
  Child child;

  FileActions actions;
  // Standard streams.
  UniqueFd child_stdin, child_stdout, child_stderr;
  if (command.stdin_mode == StdinMode::kPipe) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    child_stdin = std::move(p->first);
    child.stdin_pipe = std::move(p->second);
  }
  if (command.stdout_mode == OutputMode::kPipe) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    child.stdout_pipe = std::move(p->first);
    child_stdout = std::move(p->second);
  }
  if (command.stderr_mode == OutputMode::kPipe) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    child.stderr_pipe = std::move(p->first);
    child_stderr = std::move(p->second);
  }
  auto place_std = [&](int target, bool null, bool read_only, const UniqueFd& pipe_end) {
    if (null) {
      ::posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", read_only ? O_RDONLY : O_WRONLY, 0);
    } else if (pipe_end) {
      ::posix_spawn_file_actions_adddup2(actions.get(), pipe_end.get(), target);
    }
  };
  place_std(0, command.stdin_mode == StdinMode::kNull, true, child_stdin);
  place_std(1, command.stdout_mode == OutputMode::kNull, false, child_stdout);
  place_std(2, command.stderr_mode == OutputMode::kNull, false, child_stderr);

  // Placed descriptors: each source is first copied above every target, so
  // that a source equal to another placement's target (or to its own) is
  // not clobbered; the copies are close-on-exec and vanish at exec.
  std::set<int> targets;
  int max_target = 2;
  for (const auto& p : command.fds) {
    if (p.target < 3 || !targets.insert(p.target).second) return fail(os_error_text(EINVAL));
    max_target = std::max(max_target, p.target);
  }
  std::vector<UniqueFd> copies;
  for (const auto& p : command.fds) {
    int copy = ::fcntl(p.source, F_DUPFD_CLOEXEC, max_target + 1);
    if (copy < 0) return fail(os_error_text(errno));
    copies.emplace_back(copy);
    ::posix_spawn_file_actions_adddup2(actions.get(), copy, p.target);
  }
  // Everything else above 2 is closed, whatever a library left without
  // close-on-exec.
  for (int fd = 3; fd <= max_target; ++fd) {
    if (!targets.contains(fd)) ::posix_spawn_file_actions_addclose(actions.get(), fd);
  }
  ::posix_spawn_file_actions_addclosefrom_np(actions.get(), max_target + 1);
  if (command.cwd) ::posix_spawn_file_actions_addchdir_np(actions.get(), command.cwd->c_str());

  SpawnAttr attr;
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none;
  sigemptyset(&none);
  ::posix_spawnattr_setsigmask(attr.get(), &none);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  ::posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (command.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(attr.get(), 0);
  }
  ::posix_spawnattr_setflags(attr.get(), flags);

  std::vector<std::string> env = child_environment(command);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<char*> argv;
  std::string program = command.program;
  argv.reserve(command.args.size() + 2);
  argv.push_back(program.data());
  std::vector<std::string> args = command.args;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return fail(os_error_text(rc));
  child.pid_ = pid;
  child.own_group_ = command.own_process_group;
  int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    // Without a pidfd the child cannot be waited for without a thread; it
    // is not worth keeping.
    int err = errno;
    child.signal(SIGKILL);
    child.wait_blocking();
    return fail(os_error_text(err));
  }
  child.pidfd_.reset(pidfd);
  if (command.own_process_group) child.record_start();
  return child;
}

void Child::record_start() {
  auto recorder = current_recorder();
  if (!recorder) return;
  // Read at once: the child is not reaped yet, so the number is its.
  if (auto identity = read_process_identity(pid_)) {
    identity_ = std::move(*identity);
    recorder_ = std::move(recorder);
    recorder_->started(identity_);
  }
}

}  // namespace ombrel::core::process
