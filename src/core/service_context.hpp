#pragma once

// What every subsystem's service is handed at start-up besides its own
// settings and collaborators: the clock it reads time from, the file system
// its writes go through, the blocking pool its file and database work runs
// on, where its diagnostic lines go, the recorder of the children it starts
// and the bound on how many of its short-lived children run at once.
// Start-up builds one from the real ones (real_service_context); tests build
// their own with a ManualClock or a FaultyFileSystem.

#include <cstddef>
#include <memory>
#include <string_view>

namespace ombrel::core {

class Clock;
class FileSystem;
class BlockingPool;

namespace process {
class ChildRecorder;
class ChildLimit;
}

// Where a service's diagnostic lines go: the redacting writer in the
// service, a collector in tests.
class DiagOutput {
 public:
  virtual ~DiagOutput() = default;
  virtual void line(std::string_view text) const = 0;
  // "[tag] message", the line core::diag writes. Tags are given without
  // brackets: "store-persist", "WARN".
  void tagged(std::string_view tag, std::string_view message) const;
};

struct ServiceContext {
  Clock& clock;
  FileSystem& files;
  BlockingPool& blocking;
  const DiagOutput& diag;
  // Told of every child that leads a group of its own; null: none recorded.
  std::shared_ptr<process::ChildRecorder> children;
  // The one bound the child runner (process::run) waits on before each
  // spawn, installed process-wide at start-up; null: no bound.
  std::shared_ptr<process::ChildLimit> child_limit;
};

// The process's own: the real clock, the real file system, the process-wide
// blocking pool and the redacting diagnostic writer, with `children` as the
// recorder and a child limit sized for `workers` worker threads
// (process::child_limit_for). For start-up only.
ServiceContext real_service_context(std::shared_ptr<process::ChildRecorder> children, std::size_t workers);

// The redacting diagnostic writer (write_diag_line) as a DiagOutput.
const DiagOutput& process_diag_output();

}  // namespace ombrel::core
