#pragma once

// The agent child's side of a command-line run's approval socket: the child
// asks with one "tovrin.approval.v1" frame per line; each accepted frame
// becomes a registry entry (decided back over the same socket) and is handed
// to the run's pending-notice task through an unbounded queue.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include <nlohmann/json_fwd.hpp>

#include "approvals/registry.hpp"
#include "core/async/channel.hpp"
#include "core/runtime/fd_wait.hpp"
#include "core/files/fs.hpp"
#include "core/service_context.hpp"

namespace ombrel::approvals {

inline constexpr std::size_t kApprovalFrameMaxBytes = 65536;
inline constexpr std::size_t kApprovalReadBuffer = 8192;

// Accepted requests on their way from the socket reader to the pending-notice
// task. Unbounded: the reader never waits on it.
using PendingApprovalQueue = core::Channel<ApprovalRecord>;

// The reader's half: closing it (explicitly or by dropping the last copy)
// ends the queue for the receiving half once drained.
class PendingApprovalSender {
 public:
  PendingApprovalSender() = default;
  explicit PendingApprovalSender(std::shared_ptr<PendingApprovalQueue> queue) : queue_(std::move(queue)) {}
  PendingApprovalSender(PendingApprovalSender&& other) noexcept = default;
  PendingApprovalSender& operator=(PendingApprovalSender&& other) noexcept {
    if (this != &other) {
      close();
      queue_ = std::move(other.queue_);
    }
    return *this;
  }
  ~PendingApprovalSender() { close(); }

  // False when nobody can receive it any more (the request is dropped).
  bool send(ApprovalRecord record);
  void close();

 private:
  std::shared_ptr<PendingApprovalQueue> queue_;
};

struct PendingApprovalChannel {
  PendingApprovalSender sender;
  std::shared_ptr<PendingApprovalQueue> receiver;
};

PendingApprovalChannel new_approval_channel();

// What the launcher hands the run's socket reader: the values the child got
// in its environment, who started the run, the child, and the service's end
// of the socket pair.
struct ApprovalLaunchContext {
  std::string profile;
  std::string session_id;
  std::string run_id;
  std::string owner_principal;
  std::uint32_t child_pid = 0;
  PendingApprovalSender queue;
  core::UniqueFd socket;
};

// Buffered reads off the service's end of the socket. With `wake`, the
// descriptor must be non-blocking: reads wait in poll, which the signal cuts
// short (the read then fails as a closed channel).
class ApprovalFrameSource {
 public:
  explicit ApprovalFrameSource(int fd, const core::WakeSignal* wake = nullptr) : fd_(fd), wake_(wake) {}

  enum class Read { data, end, error };
  // Up to `max` bytes up to and including the next line feed, appended to
  // `out`; `end` only when nothing could be read at all.
  Read read_line(std::string& out, std::size_t max);

 private:
  int fd_;
  const core::WakeSignal* wake_;
  char buffer_[kApprovalReadBuffer];
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
};

struct FrameEnd {};
// A JSON value, the end of the stream, or the error kind (channel_closed for
// read failures, invalid_frame for framing and JSON faults).
using FrameLine = std::variant<nlohmann::json, FrameEnd, ApprovalError>;
FrameLine read_frame_line(ApprovalFrameSource& source);

// Checks a frame against the run and, when it passes, registers it with
// `writer` as its decision channel; a copy of the stored record.
std::expected<ApprovalRecord, ApprovalError> decode_approval_frame(Registry& registry,
                                                                  const ApprovalLaunchContext& context,
                                                                  const nlohmann::json& frame,
                                                                  const std::shared_ptr<ApprovalSocket>& writer);

// Reads frames until the end of the stream, a read failure, `wake` (when
// given; it ends the reader at once, even while the child keeps its end open)
// or the first refused frame (logged as "[approval-ipc] rejected child frame:
// <text>" on `diag`). Blocks the calling thread: run it on the blocking pool.
void read_approval_frames(Registry& registry, ApprovalLaunchContext context, const core::DiagOutput& diag,
                          std::shared_ptr<core::WakeSignal> wake = nullptr);

// The end of a task started for a run: join() returns once it has finished.
// An empty handle joins at once.
class ApprovalTask {
 public:
  ApprovalTask() = default;
  // `wake`, when given, is what wake() raises.
  static std::pair<ApprovalTask, std::shared_ptr<core::Channel<int>>> make(
      std::shared_ptr<core::WakeSignal> wake = nullptr);

  bool valid() const { return done_ != nullptr; }
  boost::asio::awaitable<void> join();
  // Makes a task that waits on a descriptor end now, whatever its peer does.
  void wake() const;
  // wake() for whoever must be able to end the task after the handle moved on.
  const std::shared_ptr<core::WakeSignal>& wake_signal() const { return wake_; }

 private:
  std::shared_ptr<core::Channel<int>> done_;
  std::shared_ptr<core::WakeSignal> wake_;
};

// Starts read_approval_frames on `pool`, writing on `diag` (which must
// outlive the reader), wakeable through the returned handle; the reader
// keeps the registry until it ends. When no wake signal or no thread can be
// had, the channel is given up at once, as if the child had closed it.
ApprovalTask spawn_approval_reader(ApprovalLaunchContext context, std::shared_ptr<Registry> registry,
                                   core::BlockingPool& pool, const core::DiagOutput& diag);

// A connected pair of Unix stream sockets, both ends close-on-exec: the
// service's end first, then the child's. `make_pair` stands in for
// socketpair(2) in tests.
using SocketPairFn = int (*)(int, int, int, int*);
core::Result<std::pair<core::UniqueFd, core::UniqueFd>> create_approval_socket_pair(SocketPairFn make_pair = nullptr);

}  // namespace ombrel::approvals
