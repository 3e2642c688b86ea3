#pragma once

// The queue and thread behind the diagnostic lines: whoever writes a line
// only puts it into a bounded in-memory queue, and one thread of the writer's
// own writes the queue out. A reader of standard error that stops reading
// (a full pipe, a stalled log collector) then stalls that thread alone, never
// an event loop that logged a line while it held the store; lines that find
// the queue full are dropped and counted, and the count is said in a line of
// its own once writing works again.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"

namespace ombrel::core {

// Where the writer's thread puts its bytes.
class DiagSink {
 public:
  virtual ~DiagSink() = default;
  // Writes a leading part of `data`, waiting at most `wait` for room.
  // Returns how many bytes were taken (0: no room came in time), or nullopt
  // when the sink cannot take this data at all (it is then discarded).
  virtual std::optional<std::size_t> write(std::string_view data, std::chrono::milliseconds wait) = 0;
};

// A descriptor as sink, written without ever waiting longer than asked: a
// pipe through a non-blocking description of its own (the descriptor's own
// description is shared with whoever else holds it, so its flags stay
// untouched), a socket with non-blocking sends, anything else as it is.
std::unique_ptr<DiagSink> make_fd_diag_sink(int fd);

struct DiagWriterLimits {
  // The queue's bounds; a line that would pass either is dropped.
  std::size_t max_lines = 16 * 1024;
  std::size_t max_bytes = 1024 * 1024;
  // At most one "lines dropped" line an interval.
  Clock::Duration warn_interval = std::chrono::minutes(1);
  // How long a flush or the stop waits for a sink that does not drain.
  Clock::Duration flush_bound = std::chrono::seconds(2);
};

enum class DiagSubmit { queued, dropped, not_running };

class DiagWriter {
 public:
  // Turns a queued line into the bytes written, line end included; runs on
  // the writer's thread, so redaction costs the line's writer nothing.
  using Format = std::function<void(std::string_view line, std::string& out)>;

  // `clock` must outlive the writer; it times the drop warnings and the
  // flush bound.
  DiagWriter(const Clock& clock, Format format, DiagWriterLimits limits = {});
  // Stops as stop() does.
  ~DiagWriter();
  DiagWriter(const DiagWriter&) = delete;
  DiagWriter& operator=(const DiagWriter&) = delete;

  // Starts the thread writing to `sink`; does nothing when it runs already.
  void start(std::unique_ptr<DiagSink> sink);

  // Queues a line from any thread. Never makes a system call while the
  // writer is busy; wakes it (one futex call) only when it had gone to sleep
  // on an empty queue. `not_running` leaves the line to the caller. On the
  // writer's own thread (a redactor that logs) the line is written at once.
  DiagSubmit submit(std::string_view line);

  // Waits until every line queued before the call is written, at most the
  // flush bound; false when the bound passed first. True at once when not
  // running.
  bool flush();

  // Writes out what is queued (at most the flush bound: after it the rest is
  // dropped) and ends the thread. Lines submitted afterwards are
  // `not_running` when everything was written, `dropped` when the sink had
  // stopped draining (writing them in the caller would block it).
  void stop();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// "[WARN] {N} diagnostic lines dropped".
std::string diag_dropped_line(std::uint64_t count);

}  // namespace ombrel::core
