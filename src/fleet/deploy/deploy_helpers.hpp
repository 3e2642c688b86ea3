#pragma once

// The deploy helpers a deploy request started. Nobody waits for a helper's
// result (only its status file tells), but each one is reaped when it ends,
// so none is left a zombie; no SIGCHLD handler is involved. At the stop,
// the group of every helper still running ends, as any child's does when
// its owner lets go of it.

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "core/process/spawn.hpp"

namespace ombrel::fleet {

class DeployHelperWaiter : public std::enable_shared_from_this<DeployHelperWaiter> {
 public:
  // Waits for `child` on `executor` (an io_context's, whose thread alone
  // touches the child from here on). After stop(), the child's group ends
  // at once.
  void adopt(const boost::asio::any_io_executor& executor, core::process::Child child);

  // Ends every helper still running: its wait is cancelled and the child,
  // let go, has its group killed and is reaped.
  void stop();

  // Helpers not yet reaped.
  std::size_t running() const;

 private:
  struct Entry;
  void forget(std::uint64_t id);

  mutable std::mutex mutex_;
  std::map<std::uint64_t, std::shared_ptr<Entry>> entries_;
  std::uint64_t next_id_ = 0;
  bool stopped_ = false;
};

}  // namespace ombrel::fleet
