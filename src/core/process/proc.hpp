#pragma once

// What /proc says about a process: its stat line, and enough of it to tell
// the process from a later one that got the same number.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ombrel::core::process {

// The fields of a /proc/<pid>/stat line after the name in parentheses (the
// name may hold blanks and parentheses itself): the state first, so field N
// of proc(5) is at index N - 3. None when the line has no name.
std::optional<std::vector<std::string_view>> proc_stat_fields(std::string_view stat_text);

struct ProcStat {
  char state = '?';  // 'Z' for a zombie
  pid_t ppid = 0;
  pid_t pgrp = 0;
  pid_t session = 0;
  // Field 22: clock ticks after boot. With the pid and the boot it names one
  // process for good.
  std::uint64_t start_ticks = 0;
};

std::optional<ProcStat> parse_proc_stat(std::string_view stat_text);
// None when the process is gone (or /proc is not there).
std::optional<ProcStat> read_proc_stat(pid_t pid);

struct ProcessIdentity {
  pid_t pid = -1;
  pid_t pgid = -1;
  pid_t sid = -1;
  std::uint64_t start_ticks = 0;
  std::string exe;  // /proc/<pid>/exe's target
};

// None when the process is gone, a zombie (it has no executable any more)
// or not ours to look at.
std::optional<ProcessIdentity> read_process_identity(pid_t pid);

// Every process /proc lists, with its stat line read; processes that end
// while the list is read are left out.
std::vector<std::pair<pid_t, ProcStat>> list_processes();

// This boot's random id (/proc/sys/kernel/random/boot_id); empty when it
// cannot be read. Start ticks count from the boot, so they name a process
// only together with it.
std::string boot_id();

}  // namespace ombrel::core::process
