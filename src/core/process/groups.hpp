#pragma once

// Ending a process group that may outlive its leader: SIGTERM, a grace in
// which the members may finish, then SIGKILL for what is left.

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace ombrel::core::process {

// A group's number stays taken while any member lives (a zombie included),
// so a group that answers here is still the one that was signalled.
bool group_has_members(pid_t pgid);

// True while the group holds a member that is not a zombie: only a zombie's
// parent can reap it, so a group of zombies has nothing left to end.
bool group_runs(pid_t pgid);

// Waits, polling on the calling thread, until none of `groups` runs or
// `grace` has passed; the groups still running then get SIGKILL. The caller
// sends SIGTERM first.
void await_groups_end(std::vector<pid_t> groups, std::chrono::milliseconds grace);

}  // namespace ombrel::core::process
