#include "core/process/groups.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <thread>

#include "core/process/proc.hpp"

namespace ombrel::core::process {

bool group_has_members(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

bool group_runs(pid_t pgid) {
  // The signal probe answers the common case (an empty group) without
  // reading all of /proc.
  if (!group_has_members(pgid)) return false;
  for (const auto& [pid, stat] : list_processes()) {
    if (stat.pgrp == pgid && stat.state != 'Z') return true;
  }
  return false;
}

void await_groups_end(std::vector<pid_t> groups, std::chrono::milliseconds grace) {
  const auto until = std::chrono::steady_clock::now() + grace;
  while (true) {
    std::erase_if(groups, [](pid_t pgid) { return !group_runs(pgid); });
    if (groups.empty()) return;
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (pid_t pgid : groups) ::kill(-pgid, SIGKILL);
}

}  // namespace ombrel::core::process
