#pragma once

// The durable chat-run-event log: one append-only JSON-lines file per run in
// chat-run-events beside the store file, and the registries that keep
// appends exact and cheap (a mutex per log file, and per run the highest
// event id known to be in its log).

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "core/service_context.hpp"
#include "store/handle.hpp"
#include "store/places.hpp"

namespace ombrel::records {
struct ChatRunEvent;
}

namespace ombrel::store {

inline constexpr std::int64_t kRunEventRetentionSeconds = 604800;  // seven days

// The run id with every character other than an ASCII letter, digit, "-",
// "." or "_" replaced by one "_", then ".jsonl"; "invalid-run-id.jsonl" when
// that leaves "", "." or "..".
std::string run_events_file_name(std::string_view run_id);

// The two registries that keep one store's run-event appends exact and
// cheap, owned by its StoreService. Both are keyed by the log file's path,
// so two run ids that clean up to one file name share one mutex and their
// appends never interleave; the synced count is kept per run within its
// file (the highest event id of that run's lines).
//
// Lock order: a file's mutex, then the synced-count map's mutex. Hold a
// file's mutex only in synchronous code, never across a suspension point.
class RunEventRegistry {
 public:
  // The group writer runs on the context's pool and the appends' lines go
  // to its diagnostic output. `linger_clock` times how long the writer
  // waits for the next request of a burst (microseconds, so it must be a
  // clock that moves of itself: the context's); none: the writer never
  // lingers, and each job ends once the queue is empty.
  explicit RunEventRegistry(const core::ServiceContext& context, core::Clock* linger_clock = nullptr)
      : pool_(context.blocking), diag_(context.diag), linger_clock_(linger_clock) {}

  core::BlockingPool& pool() const { return pool_; }
  const core::DiagOutput& diag() const { return diag_; }

  // The mutex of the run's log file, created unlocked on first request.
  std::shared_ptr<std::mutex> file_lock(std::string_view store_path, std::string_view run_id);

  // The highest event id of the run known to be in its log. The first
  // lookup (and the first after forgetting) reads the log; a log that
  // cannot be read counts as empty.
  std::uint64_t synced_count(std::string_view store_path, std::string_view run_id);
  // The count when it is known without reading the log.
  std::optional<std::uint64_t> known_synced_count(std::string_view store_path, std::string_view run_id) const;
  // Raises the count to `event_id` (never lowers it).
  void record_synced(std::string_view store_path, std::string_view run_id, std::uint64_t event_id);
  void forget_synced(std::string_view store_path, std::string_view run_id);
  // Forgets the counts of every run of a log file that was deleted.
  void forget_log(std::string_view log_path);
  // A finished run: its count goes, and its file's mutex when no append
  // holds it.
  void release_run(std::string_view store_path, std::string_view run_id);

  std::size_t lock_entries() const;
  std::size_t count_entries() const;

  // Creates the run-event folder (private) the first time it is needed;
  // later appends only retry it when the folder has gone. 0 or the errno.
  int ensure_folder(const std::string& dir, bool again = false);

  // One producer's request to the group writer; queued by
  // append_run_events_grouped, which `self` owns this registry for.
  struct GroupedAppend;
  void enqueue_grouped(const std::shared_ptr<RunEventRegistry>& self, std::shared_ptr<GroupedAppend> append);

 private:
  void run_group_writer();

  core::BlockingPool& pool_;
  const core::DiagOutput& diag_;
  // Producers waiting for their lines, in arrival order, and whether a
  // writer job is on the blocking pool to take them.
  core::Clock* linger_clock_;
  std::mutex group_mutex_;
  // Told of every request queued, for a lingering writer.
  std::condition_variable group_arrival_;
  std::vector<std::shared_ptr<GroupedAppend>> group_queue_;
  bool group_writer_running_ = false;
  // Requests ever queued, and when the last two arrived (on the linger
  // clock): the writer lingers for the next request only while they come in
  // a burst.
  std::atomic<std::uint64_t> group_arrivals_{0};
  core::Clock::MonoTime group_last_arrival_{};
  core::Clock::Duration group_arrival_gap_ = core::Clock::Duration::max();

  mutable std::mutex folders_mutex_;
  std::unordered_set<std::string> folders_;
  mutable std::mutex locks_mutex_;
  std::unordered_map<std::string, std::shared_ptr<std::mutex>> locks_;
  mutable std::mutex counts_mutex_;
  // log path, NUL, run id -> count
  std::unordered_map<std::string, std::uint64_t> counts_;
};

// One log line, without the line feed: the event with its payload redacted,
// compact. An event that cannot be written is an error, never a line that
// would read back as nothing.
core::Result<std::string> encode_run_event_line(const records::ChatRunEvent& event);

// Appends one line per event (the file is created 0600 when missing, never
// truncated, and not flushed). No events: nothing is opened or created. When
// one event cannot be encoded nothing is written and the error names it.
core::Result<void> append_run_event_lines(const std::string& path, std::span<const records::ChatRunEvent> events);

// The events of a log's text in file order; lines that do not read as one
// event (blank, "{}", cut off, text after the object) are skipped.
std::vector<records::ChatRunEvent> parse_run_event_lines(std::string_view text);

// The run's logged events; a missing log is empty. Fails only when an
// existing log cannot be read as UTF-8 text.
core::Result<std::vector<records::ChatRunEvent>> load_run_events(std::string_view store_path, std::string_view run_id);

// Deletes every *.jsonl entry of the run-event folder last modified more
// than seven days before now, forgetting the counts of its runs. Reports
// nothing.
void prune_run_event_logs(RunEventRegistry& registry, std::string_view store_path, const core::Clock& clock);

// The durable append, FIFO per log file. Under the file's mutex, appends
// every event of `run_events` whose id is above the run's synced count, in
// list order, and records the highest. Pass every in-memory event of the
// run above the last count you saw, copied after your own event was added
// to the store: then whichever producer gets the mutex first appends the
// events of the others too, and no id is ever passed over. Returns how many
// were appended. An event that cannot be encoded fails the append (with a
// diagnostic line) and nothing is marked synced.
core::Result<std::size_t> append_run_events_durably(RunEventRegistry& registry, std::string_view store_path,
                                                    std::string_view run_id,
                                                    std::span<const records::ChatRunEvent> run_events);

// append_run_events_durably on the blocking pool, with the appends of
// producers that arrive meanwhile written together: one job drains every
// request queued, one append per log file for all the requests of a run.
// Each caller still resumes only once the append that covers its own events
// is done (or failed; every request of that append gets its outcome). A
// caller that is cancelled stops waiting; its events are still written.
boost::asio::awaitable<core::Result<std::size_t>> append_run_events_grouped(std::shared_ptr<RunEventRegistry> registry,
                                                                           std::string store_path, std::string run_id,
                                                                           std::vector<records::ChatRunEvent> events);

// The same for a run held in the store: copies the run's events above the
// synced count under the read lock, releases it, and appends on the
// blocking pool.
boost::asio::awaitable<core::Result<std::size_t>> sync_run_events_to_log(StoreHandle store,
                                                                         std::shared_ptr<RunEventRegistry> registry,
                                                                         std::string store_path, std::string run_id);

}  // namespace ombrel::store
