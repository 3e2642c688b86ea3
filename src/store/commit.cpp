#include "store/commit.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/blocking.hpp"
#include "core/async/channel.hpp"
#include "store/persist/persist.hpp"
#include "store/persist/save.hpp"
#include "store/service.hpp"
#include "store/store_writes.hpp"

namespace ombrel::store {

namespace asio = boost::asio;

asio::awaitable<core::Result<void>> StoreService::commit_mutation(Mutation mutation, Durability durability,
                                                                  std::string_view reason) {
  std::uint64_t change = 0;
  co_return *co_await commit_erased(std::move(mutation), durability, reason, std::nullopt, change);
}

asio::awaitable<std::optional<core::Result<void>>> StoreService::commit_erased(
    Mutation mutation, Durability durability, std::string_view reason,
    std::optional<LockLimit> lock_limit, std::uint64_t& change) {
  auto self = shared_from_this();
  const std::optional<std::uint64_t> numbered = co_await number_change(std::move(mutation), lock_limit);
  if (!numbered) co_return std::nullopt;
  change = *numbered;
  if (change == 0 || durability == Durability::with_next_write) co_return core::Result<void>{};
  if (durability == Durability::deferred) {
    nudge_store_persist(*this, std::string(reason), change);
    co_return core::Result<void>{};
  }
  co_return co_await make_durable(change, reason);
}

asio::awaitable<std::optional<std::uint64_t>> StoreService::number_change(
    Mutation mutation, std::optional<LockLimit> within) {
  std::optional<StoreCell::WriteRef> store;
  if (within) {
    auto had = co_await store_->write_within(StoreWriteKey{}, within->limit, *within->clock);
    if (!had) co_return std::nullopt;
    store.emplace(std::move(*had));
  } else {
    store.emplace(co_await store_->write(StoreWriteKey{}));
  }
  const bool changed = mutation(**store);
  if (!(*store)->sessions_listing_changed.empty()) {
    const std::vector<std::string> sessions = std::exchange((*store)->sessions_listing_changed, {});
    const AppStore& now = **store;
    std::lock_guard lock(listing_listeners_mutex_);
    std::erase_if(listing_listeners_,
                  [&](const SessionListingListener& listener) { return !listener(now, sessions); });
  }
  if (!changed) co_return 0;
  co_return changes_.fetch_add(1, std::memory_order_relaxed) + 1;
}

void StoreService::on_session_listing_change(SessionListingListener listener) {
  std::lock_guard lock(listing_listeners_mutex_);
  listing_listeners_.push_back(std::move(listener));
}

std::uint64_t StoreService::durable_change() {
  std::lock_guard lock(sync_.mutex);
  return sync_.durable;
}

void StoreService::note_durable(std::uint64_t covered) {
  std::lock_guard lock(sync_.mutex);
  sync_.durable = std::max(sync_.durable, covered);
}

namespace {

// Hands the write on when the writing commit is done, or its frame is
// destroyed mid-write: the waiting commits wake and look again.
struct WriterTurn {
  std::mutex& mutex;
  bool& writing;
  std::vector<core::OneShotSender<bool>>& waiting;
  ~WriterTurn() {
    std::vector<core::OneShotSender<bool>> wake;
    {
      std::lock_guard lock(mutex);
      writing = false;
      wake.swap(waiting);
    }
  }
};

}  // namespace

asio::awaitable<core::Result<void>> StoreService::make_durable(std::uint64_t change, std::string_view reason) {
  auto self = shared_from_this();
  if (change <= durable_change()) co_return core::Result<void>{};
  if (auto worker = persist_handle(); worker && !worker->requests->is_closed()) {
    co_return co_await request_store_persist(std::move(worker), std::string(reason), change);
  }
  for (;;) {
    std::optional<core::OneShotReceiver<bool>> turn;
    {
      std::lock_guard lock(sync_.mutex);
      if (sync_.durable >= change) co_return core::Result<void>{};
      if (sync_.failed && change >= sync_.failed->from && change <= sync_.failed->to) {
        co_return std::unexpected(sync_.failed->error);
      }
      if (sync_.writing) {
        auto [tx, rx] = core::make_oneshot<bool>();
        sync_.waiting.push_back(std::move(tx));
        turn.emplace(std::move(rx));
      } else {
        sync_.writing = true;
      }
    }
    if (turn) {
      co_await turn->receive();
      continue;
    }
    WriterTurn writer{sync_.mutex, sync_.writing, sync_.waiting};
    co_await write_changes();
    // The write covered this change: the next look answers.
  }
}

asio::awaitable<void> StoreService::write_changes() {
  auto self = shared_from_this();
  // Changes are numbered under the write lock, so every one up to `covered`
  // is in the copy taken under this read hold and none after it. The copy
  // is made on the blocking pool, not on the caller's worker; the job owns
  // the hold and lets it go as soon as the copy is made.
  auto view = co_await store_->read();
  const std::uint64_t covered = changes_.load(std::memory_order_relaxed);
  // A job that throws is a failed write, told apart from a failed save (the
  // admission reports it in words of its own); a cancelled waiter is not.
  auto written = co_await core::blocking(
      context_.blocking, [self, view = std::move(view)]() mutable -> core::Result<std::vector<AttachmentPathUpdate>> {
        try {
          StoreSnapshot snapshot = snapshot_store(*view, self->file_, *self->run_events_, self->attachment_files_);
          view.unlock();
          auto serialized = serialize_store(std::move(snapshot), self->run_events(), self->attachment_files());
          if (!serialized) return std::unexpected(serialized.error());
          if (auto r = write_serialized_store(*serialized); !r) return std::unexpected(r.error());
          return std::move(serialized->attachment_updates);
        } catch (const std::exception& e) {
          return core::fail(e.what(), core::ErrorCode::task_failed);
        }
      });
  if (written && !written->empty()) {
    auto live = co_await store_->write(StoreWriteKey{});
    apply_attachment_updates(*live, *written);
  }
  std::lock_guard lock(sync_.mutex);
  if (!written) {
    sync_.failed = FailedWrite{sync_.durable + 1, covered, written.error()};
  } else {
    sync_.durable = std::max(sync_.durable, covered);
  }
}

Committer StoreService::committer() {
  return Committer([self = shared_from_this()](Mutation mutation, Durability durability) {
    return self->commit_mutation(std::move(mutation), durability);
  });
}

}  // namespace ombrel::store
