#pragma once

// The security audit ledger handle: appends records to the hash chain and
// lets the query route read the retained ledger in one consistent state.
//
// Every append checks the whole retained ledger first (every file's records,
// the chain across files, the continuity manifest, the head hash), so an edit,
// insertion, removal or replaced file is found at the next append. To keep
// that affordable the handle caches what it verified per retained file, keyed
// by (device, inode, size, mtime, ctime), and re-reads a file only when its
// key changed or when the key cannot prove it (the file changed within the
// filesystem's timestamp granularity of the last look; then its content is
// compared instead). Concurrent appends are committed together: one batch,
// one flush of the live file and one manifest rewrite. All file work runs on
// the blocking pool.
//
// A batch costs about the same whatever its size (the checks of the retained
// files, two flushes, the manifest's rename), so records whose writer does not
// wait on them may be held back a little to share a batch with others.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json_fwd.hpp>

#include "audit/error.hpp"
#include "audit/ledger/ledger_files.hpp"
#include "audit/ledger/record.hpp"
#include "core/time/time.hpp"

namespace ombrel::core {
class Clock;
}

namespace ombrel::audit {

// Whether an append may be held back to share its batch with later ones.
enum class AppendWait {
  // Written in the next batch: the caller waits on the record (an audited
  // request answers only once its record is durable).
  at_once,
  // The caller has nothing waiting on the record: it may be held for up to
  // Options::hold_wait, until a record that may not wait comes along, or
  // until enough have gathered.
  may_wait,
};

// The ledger's own entries: the continuity repair record.
inline constexpr std::string_view kSystemActorSub = "system:ombrel";
inline constexpr std::string_view kSystemActorEmail = "system@ombrel.localhost";
inline constexpr std::string_view kSystemActorProvider = "system";
inline constexpr std::string_view kContinuitySelfHealAction = "audit.continuity_self_heal";

// Builds the repair record that says the continuity manifest was re-derived:
// its after digest covers {"reason": reason}. `action`, `target` and `result`
// pass the field checks; the rest is used as given.
AuditResult<AuditRecord> build_continuity_self_heal_record(std::string_view prev_hash, std::string_view request_id,
                                                           std::string_view reason, const core::DateTime& now);
// The same with a digest over `details` (an object that holds "reason" and
// whatever else the repair has to show, such as the bytes it cut).
AuditResult<AuditRecord> build_continuity_self_heal_record(std::string_view prev_hash, std::string_view request_id,
                                                           const nlohmann::json& details, const core::DateTime& now);

// What the query route sees of the ledger (see SecurityAuditLog::inspect).
struct LedgerInspection {
  // The writer lock is poisoned; nothing else is filled in.
  bool poisoned = false;
  // Reading the retained files failed.
  std::optional<SecurityAuditError> read_error;
  // The files were read but the hash chain does not verify.
  std::optional<SecurityAuditError> chain_error;
  // The continuity check (only made when the chain verified).
  AuditResult<void> manifest;
  // The retained records when the chain verified: one span per file, oldest
  // file first, each oldest record first.
  std::vector<std::span<const AuditRecord>> generations;
};

class SecurityAuditLog : public std::enable_shared_from_this<SecurityAuditLog> {
 public:
  struct Options {
    std::uint64_t bytes_per_file = kAuditBytesPerFile;
    std::uint64_t max_files = kAuditMaxFiles;
    // Group commit: when the previous batch held several appends and fewer
    // are queued now, the next batch waits up to this long for the rest (a
    // batch costs two flushes whatever its size), and never longer than the
    // last batch's flushes took: waiting must not cost more than the flushes
    // it saves (on a RAM-backed folder they take microseconds). Zero never
    // waits.
    std::chrono::microseconds gather_wait{200};
    // Records that may wait (AppendWait::may_wait) are held up to this long
    // from the oldest one's arrival, so that they go out in fewer, larger
    // batches; a record that may not wait ends the hold at once. Zero holds
    // nothing. The hold also bounds how long stopping the blocking pool waits
    // for the committer.
    std::chrono::microseconds hold_wait{8000};
    // The lock of this ledger's manifest rewrites, shared with whatever
    // else rewrites it (the start-up repair); a lock of its own when null.
    std::shared_ptr<ContinuityLock> continuity;
  };

  // A handle whose chain continues from `head`, stamping its records on
  // `clock` (which outlives it). Start-up uses open_security_audit_log
  // (startup.hpp), which verifies the ledger first.
  static std::shared_ptr<SecurityAuditLog> create(std::filesystem::path path, std::string head, core::Clock& clock,
                                                  Options options);
  static std::shared_ptr<SecurityAuditLog> create(std::filesystem::path path, std::string head, core::Clock& clock) {
    return create(std::move(path), std::move(head), clock, Options{});
  }

  ~SecurityAuditLog();
  SecurityAuditLog(const SecurityAuditLog&) = delete;
  SecurityAuditLog& operator=(const SecurityAuditLog&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t bytes_per_file() const { return options_.bytes_per_file; }
  std::uint64_t max_files() const { return options_.max_files; }

  // The hash the next record will link to. Waits for an append in progress.
  std::string head() const;

  // Appends one record on the calling thread (blocking file I/O). Request
  // code uses append_security_audit_record below instead.
  AuditResult<AuditRecord> append_blocking(AuditEvent event);

  // Reads the whole retained ledger into the cache (start-up does this so
  // the first request does not pay for it). Blocking.
  void prime();

  // Calls `visit` with the retained ledger, its chain verdict and its
  // continuity check, holding the writer lock so no append runs meanwhile.
  // Nothing is written. Blocking.
  void inspect(const std::function<void(const LedgerInspection&)>& visit);

  struct Pending;
  struct Cache;

 private:
  friend boost::asio::awaitable<AuditResult<AuditRecord>> append_security_audit_record(
      std::shared_ptr<SecurityAuditLog> log, AuditEvent event, AppendWait wait);

  SecurityAuditLog(std::filesystem::path path, std::string head, core::Clock& clock, Options options);
  core::DateTime now() const;

  // Queues an append for the committer; starts one on the blocking pool
  // when none is running.
  void enqueue(std::shared_ptr<Pending> pending);
  void run_committer();
  // Takes the next batch off the queue (holding queue_mutex_ in `lock`),
  // after the wait its records allow.
  std::vector<std::shared_ptr<Pending>> take_batch(std::unique_lock<std::mutex>& lock);
  // Writes one batch. Holds the writer lock.
  void commit(std::span<Pending* const> batch);
  void commit_locked(std::span<Pending* const> batch);
  struct Line;
  struct ManifestWrite;
  // The three steps of commit_locked. prepare_lines checks the retained
  // ledger and chains the batch's records (false: nothing to write);
  // write_lines appends them chunk by chunk, rotating when a file is full,
  // and undoes a chunk it cannot make durable (false: cut short);
  // finish_manifest rewrites the continuity manifest.
  bool prepare_lines(std::span<Pending* const> batch, std::vector<Line>& lines);
  bool write_lines(std::vector<Line>& lines, ManifestWrite& manifest);
  void finish_manifest(std::vector<Line>& lines, ManifestWrite& manifest);

  std::filesystem::path path_;
  core::Clock& clock_;
  Options options_;

  mutable std::mutex writer_;
  std::string head_;
  bool poisoned_ = false;
  std::unique_ptr<Cache> cache_;

  std::mutex queue_mutex_;
  std::condition_variable queue_grew_;
  std::vector<std::shared_ptr<Pending>> queue_;
  // Queued records that may not wait.
  std::size_t urgent_queued_ = 0;
  bool committer_running_ = false;
  // Records that may not wait in the last batch.
  std::size_t last_batch_size_ = 0;
  // How long the last batch's flushes took (the live file's and the
  // manifest's); written by the committer under the writer lock.
  std::atomic<std::int64_t> last_flush_ns_{0};
  std::int64_t batch_flush_ns_ = 0;
};

// Appends one record. Appends that arrive while a batch is being written
// are written together in the next batch, in arrival order; each caller
// gets its own record or its own error. Runs the file work on the blocking
// pool and resumes the caller on its own executor.
boost::asio::awaitable<AuditResult<AuditRecord>> append_security_audit_record(std::shared_ptr<SecurityAuditLog> log,
                                                                              AuditEvent event,
                                                                              AppendWait wait = AppendWait::at_once);

}  // namespace ombrel::audit
