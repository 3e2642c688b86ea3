#pragma once

// The durable chat-run-event log: one append-only JSON-lines file per run in
// chat-run-events beside the store file, and the two process-wide registries
// that keep appends exact and cheap (a mutex per run, and per run the
// highest event id known to be in its log).
//
// Lock order: a run's mutex, then the synced-count registry's mutex. Hold a
// run's mutex only in synchronous code, never across a suspension point.

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "records/runs.hpp"
#include "store/app_store.hpp"

namespace ombrel::store {

inline constexpr std::string_view kRunEventsDirName = "chat-run-events";
inline constexpr std::int64_t kRunEventRetentionSeconds = 604800;  // seven days

// chat-run-events beside the store file.
std::string run_events_dir(std::string_view store_path);
// The run id with every character other than an ASCII letter, digit, "-",
// "." or "_" replaced by one "_", then ".jsonl"; "invalid-run-id.jsonl" when
// that leaves "", "." or "..".
std::string run_events_file_name(std::string_view run_id);
std::string run_events_log_path(std::string_view store_path, std::string_view run_id);

// The run's mutex, created unlocked on first request and kept for the life
// of the process.
std::shared_ptr<std::mutex> run_events_file_lock(std::string_view run_id);

// The highest event id known to be in the run's log. The first lookup (and
// the first after forgetting) reads the log; a log that cannot be read counts
// as empty.
std::uint64_t run_events_synced_count(std::string_view store_path, std::string_view run_id);
// Raises the count to `event_id` (never lowers it).
void record_run_events_synced(std::string_view run_id, std::uint64_t event_id);
void forget_run_events_synced(std::string_view run_id);

// One log line, without the line feed: the event with its payload redacted,
// compact; "{}" when it cannot be written.
std::string encode_run_event_line(const records::ChatRunEvent& event);

// Appends one line per event (the file is created 0600 when missing, never
// truncated, and not flushed). No events: nothing is opened or created.
core::Result<void> append_run_event_lines(const std::string& path, std::span<const records::ChatRunEvent> events);

// The events of a log's text in file order; lines that do not read as one
// event (blank, "{}", cut off, text after the object) are skipped.
std::vector<records::ChatRunEvent> parse_run_event_lines(std::string_view text);

// The run's logged events; a missing log is empty. Fails only when an
// existing log cannot be read as UTF-8 text.
core::Result<std::vector<records::ChatRunEvent>> load_run_events(std::string_view store_path, std::string_view run_id);

// Deletes every *.jsonl entry of the run-event folder last modified more
// than seven days before now, forgetting its synced count. Reports nothing.
void prune_run_event_logs(std::string_view store_path, const core::Clock& clock = core::real_clock());

// The durable append, FIFO per run. Under the run's mutex, appends every
// event of `run_events` whose id is above the synced count, in list order,
// and records the highest. Pass every in-memory event of the run above the
// last count you saw, copied after your own event was added to the store:
// then whichever producer gets the mutex first appends the events of the
// others too, and no id is ever passed over. Returns how many were appended.
core::Result<std::size_t> append_run_events_durably(std::string_view store_path, std::string_view run_id,
                                                    std::span<const records::ChatRunEvent> run_events);

// The same for a run held in the store: copies the run's events above the
// synced count under the read lock, releases it, and appends on the
// blocking pool.
boost::asio::awaitable<core::Result<std::size_t>> sync_run_events_to_log(StoreHandle store, std::string store_path,
                                                                         std::string run_id);

}  // namespace ombrel::store
