#pragma once

// The one place a child process starts. A child gets an explicit argument
// list (never a shell), the service's environment minus its secrets plus the
// caller's changes, fixed descriptor numbers and, by default, a process group
// of its own so that stopping it also stops whatever it started. A `Child`
// that is dropped before it was reaped kills its group; once it has been
// reaped, whatever is left of its group is ended as well (SIGTERM, then
// SIGKILL after kGroupEndGrace), so nothing it started outlives it.

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/files/fs.hpp"
#include "core/process/proc.hpp"

namespace ombrel::core::process {

// The file module's owned descriptor.
using UniqueFd = core::UniqueFd;

enum class StdinMode { kNull, kPipe, kInherit };
enum class OutputMode { kNull, kPipe, kInherit };

// `source` (open in the parent) becomes descriptor `target` in the child,
// without close-on-exec. Targets must be 3 or above and distinct.
struct FdPlacement {
  int source = -1;
  int target = -1;
};

struct Command {
  // A name without "/" is looked up on the service's PATH.
  std::string program;
  std::vector<std::string> args;
  // Applied in order over the filtered environment: a value sets, none removes.
  struct EnvChange {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<EnvChange> env_changes;
  // Start from an empty environment instead of the service's: the child
  // sees only what env_changes set.
  bool clear_env = false;
  std::optional<std::string> cwd;
  StdinMode stdin_mode = StdinMode::kNull;
  OutputMode stdout_mode = OutputMode::kPipe;
  OutputMode stderr_mode = OutputMode::kPipe;
  std::vector<FdPlacement> fds;
  bool own_process_group = true;

  Command() = default;
  explicit Command(std::string program_name) : program(std::move(program_name)) {}

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& env(std::string name, std::string value) {
    env_changes.push_back({std::move(name), std::move(value)});
    return *this;
  }
  Command& env_remove(std::string name) {
    env_changes.push_back({std::move(name), std::nullopt});
    return *this;
  }
};

// The service's own secrets, which no child inherits. A child that needs one
// gets it through an explicit env() change.
bool is_denied_env_name(std::string_view name);

// The environment a child of `command` starts with, as NAME=VALUE entries in
// the service's order, changed names moved to where their last change put
// them.
std::vector<std::string> child_environment(const Command& command);

// How a child ended (the raw wait status).
struct ExitStatus {
  int raw = 0;

  bool exited() const;
  // The exit code, or -1 when a signal ended the child.
  int code() const;
  // The ending signal, or 0 when the child exited.
  int signal() const;
  bool core_dumped() const;
  bool success() const { return exited() && code() == 0; }

  // "exit status: 3", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
  std::string to_string() const;
};

// "SIGKILL" for 9; "" for a number without a name.
std::string_view signal_name(int signal);

// An operating-system error in the form the service reports it:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// How long what is left of a child's group after its end may take to go
// after SIGTERM before it gets SIGKILL.
inline constexpr std::chrono::milliseconds kGroupEndGrace{2000};

// Told of every child that leads a group of its own: when it has started,
// and when its group has ended (no member left, or SIGKILL sent to all).
// Calls come from the spawning thread and from the blocking pool, and must
// not block for long.
class ChildRecorder {
 public:
  virtual ~ChildRecorder() = default;
  virtual void started(const ProcessIdentity& child) = 0;
  virtual void ended(const ProcessIdentity& child) = 0;
};

// Installs the recorder every later spawn reports to (none: no records).
// Start-up installs one before the first child starts.
void set_child_recorder(std::shared_ptr<ChildRecorder> recorder);

class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the group (or the child alone) with SIGKILL unless reaped, then
  // reaps it, on the blocking pool when it does not end at once. A reaped
  // leader's group is ended (SIGTERM, then SIGKILL after kGroupEndGrace,
  // the wait on the blocking pool) when members are left in it.
  ~Child();

  pid_t pid() const { return pid_; }
  bool has_own_group() const { return own_group_; }

  // The parent's ends of the pipes asked for; empty otherwise. Take them with
  // std::move to read or write elsewhere.
  UniqueFd stdin_pipe;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;

  // The status once the child has ended and been reaped, else none.
  std::optional<ExitStatus> try_wait();
  // Blocks the calling thread; for the blocking pool and tests.
  ExitStatus wait_blocking();
  // Waits on the child's pidfd through the calling coroutine's executor
  // (no thread is held). Cancellable; the child then stays unreaped.
  boost::asio::awaitable<ExitStatus> wait();

  // Sends `sig` to the child's group when it has one, else to the child.
  // Nothing once the child has been reaped and its group is empty (its
  // number may then name another group).
  void signal(int sig);
  void kill() { signal(9); }

 private:
  friend Result<Child> spawn(const Command& command);
  friend Result<Child> spawn_on_pty(const Command& command, const UniqueFd& slave);
  void reap_or_hand_off();
  // Tells the installed recorder that this child, the leader of its own
  // group, has started (nothing when none is installed).
  void record_start();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  bool own_group_ = false;
  std::optional<ExitStatus> status_;
  // Set when the start was recorded; told of the group's end.
  std::shared_ptr<ChildRecorder> recorder_;
  ProcessIdentity identity_;
};

// Starts `command`. The error message is os_error_text() of what failed
// (the program not found, not executable, a bad working folder, ...).
Result<Child> spawn(const Command& command);

}  // namespace ombrel::core::process
