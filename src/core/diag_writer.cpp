#include "core/diag_writer.hpp"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/files/fs.hpp"

namespace ombrel::core {
namespace {

using std::chrono::milliseconds;

// How long the writer, having written something, waits for more before it
// goes to sleep. While it lingers nobody wakes it, so lines that come closer
// together than this (the per-event lines of a busy run) never cost their
// writer a system call; a sparse line may cost one futex wake.
constexpr milliseconds kLinger{20};
// The slice a stalled sink, a flush and the stop wait in before they look at
// the clock again.
constexpr milliseconds kSlice{50};
// How often a writer with dropped lines still to report looks at the clock.
constexpr milliseconds kWarningRecheck{1000};
// Past the stop's bound, how long (in real time) the stop still waits for a
// thread that does not come back from its sink before leaving it behind. The
// thread keeps the bound itself; this only covers a sink that blocks
// although asked not to.
constexpr milliseconds kStopGrace{5000};

class FdSink final : public DiagSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
      socket_ = true;
    } else if (S_ISFIFO(st.st_mode)) {
      const std::string path = "/proc/self/fd/" + std::to_string(fd);
      own_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      if (own_) {
        fd_ = own_.get();
      } else {
        // A blocking pipe: wait for room first, then write no more than a
        // pipe takes at once when it has room.
        capped_ = true;
      }
    }
  }

  std::optional<std::size_t> write(std::string_view data, milliseconds wait) override {
    bool waited = false;
    if (capped_) {
      if (!writable(wait)) return 0;
      waited = true;
      data = data.substr(0, PIPE_BUF);
    }
    for (;;) {
      const ssize_t n = socket_ ? ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                                : ::write(fd_, data.data(), data.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return std::nullopt;
      if (waited || !writable(wait)) return 0;
      waited = true;
    }
  }

 private:
  bool writable(milliseconds wait) const {
    pollfd p{fd_, POLLOUT, 0};
    // An error or hang-up also ends the wait; the write then reports it.
    return ::poll(&p, 1, static_cast<int>(wait.count())) > 0;
  }

  int fd_;
  UniqueFd own_;
  bool socket_ = false;
  bool capped_ = false;
};

enum class Phase { idle, running, stopping, gave_up };

}  // namespace

std::unique_ptr<DiagSink> make_fd_diag_sink(int fd) { return std::make_unique<FdSink>(fd); }

std::string diag_dropped_line(std::uint64_t count) {
  return "[WARN] " + std::to_string(count) + " diagnostic lines dropped";
}

struct DiagWriter::State {
  State(const Clock& c, Format f, DiagWriterLimits l) : clock(c), format(std::move(f)), limits(l) {}

  const Clock& clock;
  const Format format;
  const DiagWriterLimits limits;

  // Serialises stop() callers; taken before `mutex`.
  std::mutex stop_mutex;
  std::thread thread;
  std::atomic<std::thread::id> writer_id{};

  std::mutex mutex;
  std::condition_variable wake;      // the writer sleeps here
  std::condition_variable progress;  // flushers and the stop wait here
  Phase phase = Phase::idle;
  std::unique_ptr<DiagSink> sink;    // touched by the writer's thread only while it runs
  std::vector<std::string> queue;
  std::size_t queued_bytes = 0;
  std::uint64_t queued_count = 0;    // lines ever queued
  std::uint64_t done_count = 0;      // of them, written or given up
  std::uint64_t dropped_unsaid = 0;
  // Where in `queue` the unreported drops began: the warning goes there, after
  // the lines that were queued before them.
  std::size_t warn_at = kNowhere;
  bool warned = false;
  Clock::MonoTime last_warning{};
  bool sleeping = false;  // asleep until a submit wakes it
  bool nudged = false;    // a flush or the stop wants it not to linger
  std::optional<Clock::MonoTime> stop_deadline;
  bool thread_done = true;

  static constexpr std::size_t kNowhere = static_cast<std::size_t>(-1);

  bool warning_due(Clock::MonoTime now) const {
    return dropped_unsaid > 0 && (!warned || now - last_warning >= limits.warn_interval);
  }

  void format_into(std::string_view line, std::string& out) const {
    const std::size_t before = out.size();
    try {
      format(line, out);
    } catch (...) {
      // A line that cannot be formatted is lost, not the writer.
      out.resize(before);
    }
  }

  // Writes `data` whole. False when the stop's deadline passed with the sink
  // still not draining. Runs on the writer's thread without the lock.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      const std::optional<std::size_t> n = sink->write(data, kSlice);
      if (!n) return true;  // the sink refused this data; the next may pass
      data.remove_prefix(*n);
      if (*n == 0) {
        std::optional<Clock::MonoTime> deadline;
        {
          std::lock_guard lock(mutex);
          deadline = stop_deadline;
        }
        if (deadline && clock.mono_now() >= *deadline) return false;
      }
    }
    return true;
  }

  void run();
};

void DiagWriter::State::run() {
  writer_id.store(std::this_thread::get_id());
  std::vector<std::string> batch;
  std::string chunk;
  bool lingered = true;
  std::unique_lock lock(mutex);
  for (;;) {
    while (queue.empty() && phase != Phase::stopping && !warning_due(clock.mono_now())) {
      if (!lingered && !nudged) {
        wake.wait_for(lock, kLinger);
        lingered = true;
        continue;
      }
      sleeping = true;
      if (dropped_unsaid > 0) {
        wake.wait_for(lock, kWarningRecheck);
      } else {
        wake.wait(lock);
      }
      sleeping = false;
    }
    nudged = false;
    const auto now = clock.mono_now();
    const bool say = warning_due(now);
    if (queue.empty() && !say) break;  // stopping, and everything is out

    batch.swap(queue);
    queued_bytes = 0;
    const std::size_t said_at = warn_at;
    const std::uint64_t said = dropped_unsaid;
    if (say) {
      dropped_unsaid = 0;
      warned = true;
      last_warning = now;
      warn_at = kNowhere;
    } else {
      warn_at = dropped_unsaid > 0 ? 0 : kNowhere;
    }
    lock.unlock();

    chunk.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (say && i == said_at) format_into(diag_dropped_line(said), chunk);
      format_into(batch[i], chunk);
    }
    if (say && said_at >= batch.size()) format_into(diag_dropped_line(said), chunk);
    const bool written = write_all(chunk);
    lingered = false;

    lock.lock();
    done_count += batch.size();
    batch.clear();
    if (!written) {
      // The stop's bound has passed on a sink that does not drain: what is
      // left is dropped, and so is everything that comes later.
      phase = Phase::gave_up;
      done_count += queue.size();
      queue.clear();
      queued_bytes = 0;
      break;
    }
    progress.notify_all();
  }
  if (phase == Phase::stopping) phase = Phase::idle;
  thread_done = true;
  writer_id.store(std::thread::id{});
  progress.notify_all();
}

DiagWriter::DiagWriter(const Clock& clock, Format format, DiagWriterLimits limits)
    : state_(std::make_shared<State>(clock, std::move(format), limits)) {}

DiagWriter::~DiagWriter() { stop(); }

void DiagWriter::start(std::unique_ptr<DiagSink> sink) {
  std::lock_guard stop_lock(state_->stop_mutex);
  std::lock_guard lock(state_->mutex);
  if (state_->phase != Phase::idle) return;
  state_->phase = Phase::running;
  state_->sink = std::move(sink);
  state_->stop_deadline.reset();
  state_->thread_done = false;
  state_->thread = std::thread([state = state_] { state->run(); });
}

DiagSubmit DiagWriter::submit(std::string_view line) {
  State& s = *state_;
  if (s.writer_id.load() == std::this_thread::get_id()) {
    // From inside the writer (its formatting logged): queueing would put the
    // line behind a batch whose writer is this very thread.
    std::string out;
    s.format_into(line, out);
    s.write_all(out);
    return DiagSubmit::queued;
  }
  bool wake = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.phase == Phase::idle) return DiagSubmit::not_running;
    if (s.phase == Phase::gave_up || s.queue.size() >= s.limits.max_lines ||
        s.queued_bytes + line.size() > s.limits.max_bytes) {
      if (s.phase != Phase::gave_up) {
        ++s.dropped_unsaid;
        if (s.warn_at == State::kNowhere) s.warn_at = s.queue.size();
      }
      return DiagSubmit::dropped;
    }
    s.queue.emplace_back(line);
    s.queued_bytes += line.size();
    ++s.queued_count;
    wake = s.sleeping;
    s.sleeping = false;
  }
  if (wake) s.wake.notify_one();
  return DiagSubmit::queued;
}

bool DiagWriter::flush() {
  State& s = *state_;
  if (s.writer_id.load() == std::this_thread::get_id()) return false;
  std::unique_lock lock(s.mutex);
  if (s.phase == Phase::idle) return true;
  const std::uint64_t target = s.queued_count;
  const auto deadline = s.clock.mono_now() + s.limits.flush_bound;
  s.nudged = true;
  s.sleeping = false;
  s.wake.notify_one();
  while (s.done_count < target) {
    if (s.phase == Phase::gave_up || s.clock.mono_now() >= deadline) return false;
    s.progress.wait_for(lock, kSlice);
  }
  return true;
}

void DiagWriter::stop() {
  State& s = *state_;
  if (s.writer_id.load() == std::this_thread::get_id()) return;
  std::lock_guard stop_lock(s.stop_mutex);
  std::unique_lock lock(s.mutex);
  if (!s.thread.joinable()) return;
  if (s.phase == Phase::running) {
    s.phase = Phase::stopping;
    s.stop_deadline = s.clock.mono_now() + s.limits.flush_bound;
  }
  if (!s.stop_deadline) s.stop_deadline = s.clock.mono_now() + s.limits.flush_bound;
  s.nudged = true;
  s.sleeping = false;
  s.wake.notify_one();
  std::optional<std::chrono::steady_clock::time_point> bound_passed;
  while (!s.thread_done) {
    if (s.clock.mono_now() >= *s.stop_deadline) {
      const auto now = std::chrono::steady_clock::now();
      if (!bound_passed) bound_passed = now;
      if (now - *bound_passed >= kStopGrace) break;
    }
    s.progress.wait_for(lock, kSlice);
  }
  if (s.thread_done) {
    lock.unlock();
    s.thread.join();
    return;
  }
  // It holds its own reference to the state, so leaving it is safe.
  s.phase = Phase::gave_up;
  lock.unlock();
  s.thread.detach();
}

}  // namespace ombrel::core
