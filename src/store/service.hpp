#pragma once

// The store as a service object: the StoreHandle, the store file's path, the
// run-event registries and the persist worker's slot, loaded at start-up and
// passed explicitly to whoever commits changes or appends run events. Two
// services (two test stores, say) share nothing.

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>
#include <string_view>
#include <unordered_set>

#include "core/async/channel.hpp"
#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "store/commit.hpp"
#include "store/logs/run_events.hpp"
#include "store/persist/store_file.hpp"

namespace ombrel::store {

struct PersistHandle;

// Attachment files known to be on disk, so a snapshot taken under the store
// lock can leave them out without looking at the disk. Filled by the saves
// that find or write a file; a file deleted behind the service's back is
// written again only after a restart.
class AttachmentFiles {
 public:
  bool contains(std::string_view name) const;
  void add(std::string name);

 private:
  mutable std::mutex mutex_;
  std::unordered_set<std::string> names_;
};

class StoreService : public std::enable_shared_from_this<StoreService> {
  // How long a commit waits for the write lock, and on which clock.
  struct LockLimit {
    core::Clock::Duration limit;
    core::Clock* clock;
  };

 public:
  // The context's pool carries the writes, its diagnostic output their
  // lines; a run-event registry of its own is made on the same context
  // unless one is given.
  StoreService(const core::ServiceContext& context, StoreHandle store, std::string store_path);
  StoreService(const core::ServiceContext& context, StoreHandle store, std::string store_path,
               std::shared_ptr<RunEventRegistry> run_events);
  StoreService(const StoreService&) = delete;
  StoreService& operator=(const StoreService&) = delete;
  ~StoreService();

  const StoreHandle& store() const { return store_; }
  const core::ServiceContext& context() const { return context_; }
  const std::string& store_path() const { return file_->path(); }
  // The store file and the order of its writes; shared with the writes in
  // flight.
  const std::shared_ptr<StoreFile>& file() const { return file_; }
  RunEventRegistry& run_events() { return *run_events_; }
  const std::shared_ptr<RunEventRegistry>& run_events_ptr() const { return run_events_; }
  AttachmentFiles& attachment_files() { return attachment_files_; }

  // Starts the persist worker on `executor` unless this service has one
  // already (then nothing is started and false is returned). `clock` must
  // outlive the worker.
  bool start_persist_worker(const boost::asio::any_io_executor& executor, core::Clock& clock);
  // The worker's handle, or null before it started.
  std::shared_ptr<PersistHandle> persist_handle() const;

  static constexpr std::string_view kCommitReason = "commit";

  // Runs `mutation` under the write lock and makes what it changed durable
  // as asked (store/commit.hpp). `reason` names a deferred write in the
  // persist worker's line. The service must be owned by a shared_ptr.
  template <class F>
  boost::asio::awaitable<Committed<CommitValue<F>>> commit(F mutation, Durability durability,
                                                          std::string_view reason = kCommitReason) {
    std::optional<CommitValue<F>> value;
    bool changed = true;
    std::uint64_t change = 0;
    auto saved = co_await commit_erased(erase_mutation(mutation, value, changed), durability, reason,
                                        std::nullopt, change);
    co_return Committed<CommitValue<F>>{std::move(*value), changed, std::move(*saved), change};
  }
  // The same, giving up (empty: the mutation did not run) when the write
  // lock is not had within `lock_limit` on `clock`.
  template <class F>
  boost::asio::awaitable<std::optional<Committed<CommitValue<F>>>> commit_within(
      F mutation, Durability durability, core::Clock::Duration lock_limit, core::Clock& clock,
      std::string_view reason = kCommitReason) {
    std::optional<CommitValue<F>> value;
    bool changed = true;
    std::uint64_t change = 0;
    auto saved = co_await commit_erased(erase_mutation(mutation, value, changed), durability, reason,
                                        LockLimit{lock_limit, &clock}, change);
    if (!saved) co_return std::nullopt;
    co_return Committed<CommitValue<F>>{std::move(*value), changed, std::move(*saved), change};
  }
  boost::asio::awaitable<core::Result<void>> commit_mutation(Mutation mutation, Durability durability,
                                                             std::string_view reason = kCommitReason);
  // The same behind a seam, keeping the service alive while it is held.
  Committer committer();

  // Told after a commit's mutation named sessions in
  // AppStore::sessions_listing_changed, still under the write lock, with
  // the store as the mutation left it and those sessions: a listener must
  // neither wait nor take the store. One that answers false is gone and is
  // dropped.
  using SessionListingListener = std::function<bool(const AppStore&, const std::vector<std::string>&)>;
  void on_session_listing_change(SessionListingListener listener);

  // Resumes when the numbered change (Committed::change of a commit) or a
  // later state is on disk, or with the failure of the write that should
  // have carried it: the second half of a with_next_write commit whose write
  // must follow another record made after the change (the run's own event
  // log). While the persist worker runs, it makes every write (a forced
  // request under `reason`, answered at once when an earlier write carried
  // the change); otherwise the waiting commits share writes of their own.
  boost::asio::awaitable<core::Result<void>> make_durable(std::uint64_t change,
                                                          std::string_view reason = kCommitReason);

  // For the persist worker: the last change numbered (read under a store
  // hold, it is the last one the held state carries), the last one known on
  // disk, and a write that put the state up to `covered` on disk.
  std::uint64_t last_change() const { return changes_.load(std::memory_order_relaxed); }
  std::uint64_t durable_change();
  void note_durable(std::uint64_t covered);

 private:
  // Sync commits share writes: each change is numbered under the write lock;
  // one commit at a time copies the store (under a read hold, so readers go
  // on) and writes it, which makes every change numbered before the copy
  // durable at once. The others wait, and one of those left uncovered
  // writes next.
  struct FailedWrite {
    std::uint64_t from = 0;
    std::uint64_t to = 0;
    core::Error error;
  };
  struct SyncWrites {
    std::mutex mutex;
    std::uint64_t durable = 0;
    std::optional<FailedWrite> failed;
    bool writing = false;
    // Dropped (so each wakes and looks again) when a write ends.
    std::vector<core::OneShotSender<bool>> waiting;
  };
  boost::asio::awaitable<void> write_changes();
  // Runs `mutation` under the write lock (within `lock_limit` when given:
  // empty when the lock was not had, and nothing ran), numbers the change
  // into `change` (0 when it changed nothing) and makes it durable as asked.
  boost::asio::awaitable<std::optional<core::Result<void>>> commit_erased(
      Mutation mutation, Durability durability, std::string_view reason, std::optional<LockLimit> lock_limit,
      std::uint64_t& change);
  // Runs `mutation` under the write lock and numbers the change without
  // writing it.
  boost::asio::awaitable<std::optional<std::uint64_t>> number_change(Mutation mutation,
                                                                     std::optional<LockLimit> lock_limit);

  const core::ServiceContext context_;
  StoreHandle store_;
  std::shared_ptr<StoreFile> file_;
  std::shared_ptr<RunEventRegistry> run_events_;
  AttachmentFiles attachment_files_;
  mutable std::mutex persist_mutex_;
  std::shared_ptr<PersistHandle> persist_;
  // The last change numbered; written under the store's write lock.
  std::atomic<std::uint64_t> changes_{0};
  std::mutex listing_listeners_mutex_;
  std::vector<SessionListingListener> listing_listeners_;
  SyncWrites sync_;
};

using StoreServicePtr = std::shared_ptr<StoreService>;

}  // namespace ombrel::store
