#pragma once

// What the service started and has not seen end: one small record per child
// that leads a process group, in the data folder, so that a later start can
// stop what a crash (kill -9, an abort) left running, the agent service
// holding its port and its turn among them.
//
// A record names the child by pid, group, session, start time (clock ticks
// after boot) and executable, on one boot: a process found under that number
// later is the child only while all of these still match, so a recycled
// number is never signalled.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/process/spawn.hpp"
#include "store/places.hpp"
#include "core/service_context.hpp"

namespace ombrel::store {

// The process layer's recorder: a child's record is written when it has
// started and removed when its group has ended. The files are written on
// the blocking pool, in order per child; a start and end that meet in the
// queue write nothing.
class ChildLedger final : public core::process::ChildRecorder {
 public:
  // `folder` is created (0700) when missing; the boot is read once. The
  // records are written on `pool`.
  ChildLedger(std::filesystem::path folder, core::BlockingPool& pool);

  void started(const core::process::ProcessIdentity& child) override;
  void ended(const core::process::ProcessIdentity& child) override;

  // Waits until every queued record is on disk (or its write failed).
  void flush();

  const std::filesystem::path& folder() const { return folder_; }

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable idle;
    // Record file name to its text, or none for a removal.
    std::map<std::string, std::optional<std::string>> pending;
    bool draining = false;
  };
  void queue(std::string name, std::optional<std::string> text);
  static void drain(const std::shared_ptr<Queue>& queue, const std::filesystem::path& folder);

  std::filesystem::path folder_;
  core::BlockingPool& pool_;
  std::string boot_id_;
  std::shared_ptr<Queue> queue_ = std::make_shared<Queue>();
};

struct LeftoverSweep {
  std::size_t stopped = 0;  // groups signalled
  std::size_t dropped = 0;  // records whose child was gone or was not the child any more
};

// Start-up, before anything new starts: every recorded group whose child
// still runs as recorded (same boot, start time and executable), or whose
// child is gone but left members of its session in the group that started
// after it, gets SIGTERM, and SIGKILL once `grace` has passed with members
// left; every record is removed. Blocking (up to `grace`).
LeftoverSweep stop_leftover_children(const std::filesystem::path& folder,
                                     std::chrono::milliseconds grace = core::process::kGroupEndGrace);

}  // namespace ombrel::store
