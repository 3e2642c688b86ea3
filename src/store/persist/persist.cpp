#include "store/persist/persist.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "core/runtime/blocking.hpp"
#include "core/diag.hpp"
#include "store/paths.hpp"
#include "store/persist/save.hpp"
#include "store/store_writes.hpp"

namespace ombrel::store {

namespace asio = boost::asio;

namespace {

std::uint64_t saturating_inc(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

std::uint64_t whole_ms(core::Clock::Duration d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

enum class WaitEnd { request, deadline, closed };

struct WaitResult {
  WaitEnd end = WaitEnd::deadline;
  std::optional<PersistRequest> request;
};

// The next request, or the deadline, whichever comes first. Both waits run
// to their end before this returns, so a request that arrived just as the
// deadline passed is still handed over rather than lost.
asio::awaitable<WaitResult> receive_until(PersistQueue& requests, core::Clock& clock, core::Clock::MonoTime deadline) {
  auto ex = co_await asio::this_coro::executor;
  auto [order, receive_error, received, sleep_error] =
      co_await asio::experimental::make_parallel_group(asio::co_spawn(ex, requests.receive(), asio::deferred),
                                                       asio::co_spawn(ex, clock.sleep_until(deadline), asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)order;
  (void)sleep_error;
  WaitResult out;
  if (!receive_error) {
    if (received) {
      out.end = WaitEnd::request;
      out.request = std::move(received);
    } else {
      out.end = WaitEnd::closed;
    }
  }
  co_return out;
}

struct JobOutcome {
  bool ok = false;
  std::string error;
  std::uint64_t bytes = 0;
  std::uint64_t serialize_ms = 0;
  std::uint64_t fsync_ms = 0;
  std::vector<AttachmentPathUpdate> updates;
};

JobOutcome serialize_and_write(StoreService& service, StoreSnapshot snapshot, core::Clock& clock) {
  JobOutcome out;
  auto t = clock.mono_now();
  auto serialized = serialize_store(std::move(snapshot), service.run_events(), service.attachment_files());
  out.serialize_ms = whole_ms(clock.mono_now() - t);
  if (!serialized) {
    out.error = serialized.error().message;
    return out;
  }
  t = clock.mono_now();
  const std::uint64_t bytes = serialized->bytes.size();
  auto written = write_serialized_store(*serialized);
  out.fsync_ms = whole_ms(clock.mono_now() - t);
  if (!written) {
    out.error = written.error().message;
    out.fsync_ms = 0;
    return out;
  }
  out.ok = true;
  out.bytes = bytes;
  out.updates = std::move(serialized->attachment_updates);
  return out;
}

// One write attempt; returns its outcome for a forced requester.
asio::awaitable<PersistReply> write_once(StoreServicePtr service, PersistStatsCell& stats, core::Clock& clock,
                                         std::string_view reason, bool forced) {
  PersistMeasurements m;
  const auto start = clock.mono_now();
  const StoreHandle& store = service->store();

  // The read lock covers the copy only: the snapshot touches no file. The
  // copy of a large store takes milliseconds, so it is made on the blocking
  // pool, not on the worker's thread, which serves requests too; the job
  // lets the hold go as soon as the copy is made.
  auto view = co_await store->read();
  const auto acquired = clock.mono_now();
  m.lock_wait_ms = whole_ms(acquired - start);
  const std::uint64_t covered = service->last_change();
  auto [snapshot, released] =
      co_await core::blocking(service->context().blocking, [service, view = std::move(view), clock = &clock]() mutable {
        StoreSnapshot copy =
            snapshot_store(*view, service->file(), service->run_events(), service->attachment_files());
        view.unlock();
        return std::pair(std::move(copy), clock->mono_now());
      });
  m.guard_hold_ms = whole_ms(released - acquired);

  JobOutcome job;
  const auto job_start = clock.mono_now();
  try {
    job = co_await core::blocking(service->context().blocking, [service, snap = std::move(snapshot), clock = &clock]() mutable {
      return serialize_and_write(*service, std::move(snap), *clock);
    });
  } catch (const std::exception& e) {
    job = JobOutcome{};
    job.error = std::string("persist worker join failed: ") + e.what();
  }
  if (!job.ok) {
    job.bytes = 0;
    job.fsync_ms = 0;
    job.serialize_ms = whole_ms(clock.mono_now() - job_start);
  }
  m.bytes = job.bytes;
  m.serialize_ms = job.serialize_ms;
  m.fsync_ms = job.fsync_ms;

  if (job.ok && !job.updates.empty()) {
    auto live = co_await store->write(StoreWriteKey{});
    apply_attachment_updates(*live, job.updates);
  }
  if (job.ok) service->note_durable(covered);
  m.total_ms = whole_ms(clock.mono_now() - start);

  for (const auto& line : persist_report_lines(m, reason, forced)) service->context().diag.line(line);
  {
    std::lock_guard lock(stats.mutex);
    auto& s = stats.stats;
    s.writes = saturating_inc(s.writes);
    s.bytes = m.bytes;
    s.serialize_ms = m.serialize_ms;
    s.lock_wait_ms = m.lock_wait_ms;
    s.guard_hold_ms = m.guard_hold_ms;
    s.fsync_ms = m.fsync_ms;
    s.total_ms = m.total_ms;
  }
  if (job.ok) co_return PersistReply{};
  co_return core::fail(job.error);
}

}  // namespace

std::shared_ptr<PersistHandle> make_persist_handle(core::Clock::Duration window) {
  auto h = std::make_shared<PersistHandle>();
  h->requests = std::make_shared<PersistQueue>(kPersistQueueCapacity);
  h->stats = std::make_shared<PersistStatsCell>();
  h->completed_writes = std::make_shared<std::atomic<std::uint64_t>>(0);
  h->window = window;
  return h;
}

void note_persist_request(PersistHandle& handle) {
  std::lock_guard lock(handle.stats->mutex);
  handle.stats->stats.requests = saturating_inc(handle.stats->stats.requests);
}

asio::awaitable<core::Result<void>> request_store_persist(StoreServicePtr service, std::string reason) {
  auto h = service->persist_handle();
  if (!h) co_return core::Result<void>{};
  co_return co_await request_store_persist(std::move(h), std::move(reason));
}

asio::awaitable<core::Result<void>> request_store_persist(std::shared_ptr<PersistHandle> handle, std::string reason,
                                                          std::uint64_t change) {
  note_persist_request(*handle);
  auto [sender, receiver] = core::make_oneshot<PersistReply>();
  if (!co_await handle->requests->send(PersistRequest{std::move(reason), std::move(sender), change})) {
    co_return core::fail("persist scheduler is not running");
  }
  auto outcome = co_await receiver.receive();
  if (!outcome) co_return core::fail("persist scheduler dropped the flush request");
  co_return std::move(*outcome);
}

void nudge_store_persist(const StoreService& service, std::string reason, std::uint64_t change) {
  if (auto h = service.persist_handle()) nudge_store_persist(*h, std::move(reason), change);
}

void nudge_store_persist(PersistHandle& handle, std::string reason, std::uint64_t change) {
  note_persist_request(handle);
  // A full or closed queue drops it: a later request writes the whole store.
  (void)handle.requests->try_send(PersistRequest{std::move(reason), std::nullopt, change});
}

asio::awaitable<void> store_persist_worker(std::shared_ptr<PersistQueue> requests, std::weak_ptr<StoreService> service,
                                           std::shared_ptr<PersistStatsCell> stats,
                                           std::shared_ptr<std::atomic<std::uint64_t>> completed_writes,
                                           core::Clock::Duration window, core::Clock& clock) {
  // The first not-forced request is written at once.
  auto last_write = clock.mono_now() - window;
  for (;;) {
    auto next = co_await requests->receive();
    if (!next) co_return;
    std::string reason = std::move(next->reason);
    std::optional<core::OneShotSender<PersistReply>> reply = std::move(next->reply);
    // The newest change the folded requests name, and whether one of them
    // named none.
    std::uint64_t newest_change = next->change;
    bool unnumbered = next->change == 0;

    if (!reply) {
      const auto now = clock.mono_now();
      const auto elapsed = now > last_write ? now - last_write : core::Clock::Duration::zero();
      if (elapsed < window) {
        // Deferred: not-forced requests fold into one write at the end of
        // the window, under the reason of the first; a forced one ends the
        // wait at once.
        const auto deadline = last_write + window;
        for (;;) {
          WaitResult waited = co_await receive_until(*requests, clock, deadline);
          if (waited.end != WaitEnd::request) break;
          newest_change = std::max(newest_change, waited.request->change);
          unnumbered = unnumbered || waited.request->change == 0;
          if (waited.request->reply) {
            reason = std::move(waited.request->reason);
            reply = std::move(waited.request->reply);
            break;
          }
        }
      }
    }

    const bool forced = reply.has_value();
    StoreServicePtr live = service.lock();
    if (!live) {
      if (reply) (void)reply->send(core::fail("the store service is gone", core::ErrorCode::cancelled));
      co_return;
    }
    // An earlier write may have carried every change these requests were
    // made for.
    if (!unnumbered && live->durable_change() >= newest_change) {
      if (reply) (void)reply->send(PersistReply{});
      continue;
    }
    PersistReply outcome = co_await write_once(std::move(live), *stats, clock, reason, forced);
    last_write = clock.mono_now();
    // Counted once the window's start is known: whoever sees the count and
    // then moves the clock moves it after the write.
    if (outcome) completed_writes->fetch_add(1, std::memory_order_release);
    if (reply) (void)reply->send(std::move(outcome));
  }
}

asio::awaitable<core::Result<void>> final_persist(StoreServicePtr service) {
  if (auto h = service->persist_handle(); h && !h->requests->is_closed()) {
    co_return co_await request_store_persist(std::move(h), "shutdown");
  }
  std::optional<StoreSnapshot> snapshot;
  std::uint64_t covered = 0;
  {
    auto view = co_await service->store()->read();
    covered = service->last_change();
    snapshot.emplace(
        snapshot_store(*view, service->file(), service->run_events(), service->attachment_files()));
  }
  core::BlockingPool& pool = service->context().blocking;
  auto written = co_await core::blocking(pool, [service, snap = std::move(*snapshot)]() mutable -> core::Result<void> {
    auto serialized = serialize_store(std::move(snap), service->run_events(), service->attachment_files());
    if (!serialized) return std::unexpected(serialized.error());
    return write_serialized_store(*serialized);
  });
  if (written) service->note_durable(covered);
  co_return written;
}

std::vector<std::string> persist_report_lines(const PersistMeasurements& m, std::string_view reason, bool forced) {
  std::vector<std::string> lines;
  const std::string r(reason);
  lines.push_back("[store-persist] bytes=" + std::to_string(m.bytes) + " serialize_ms=" + std::to_string(m.serialize_ms) +
                  " fsync_ms=" + std::to_string(m.fsync_ms) + " lock_wait_ms=" + std::to_string(m.lock_wait_ms) +
                  " guard_hold_ms=" + std::to_string(m.guard_hold_ms) + " total_ms=" + std::to_string(m.total_ms) +
                  " reason=" + r + " forced=" + (forced ? "true" : "false"));
  if (m.total_ms >= kPersistSlowTotalMs) {
    lines.push_back("[store-persist] SLOW reason=" + r + " total_ms=" + std::to_string(m.total_ms) +
                    " bytes=" + std::to_string(m.bytes) + " serialize_ms=" + std::to_string(m.serialize_ms) +
                    " fsync_ms=" + std::to_string(m.fsync_ms) + " lock_wait_ms=" + std::to_string(m.lock_wait_ms) +
                    " guard_hold_ms=" + std::to_string(m.guard_hold_ms) +
                    " threshold_ms=" + std::to_string(kPersistSlowTotalMs));
  }
  if (m.guard_hold_ms >= kPersistSlowLockMs) {
    lines.push_back("[store-persist] SLOW_LOCK reason=" + r + " guard_hold_ms=" + std::to_string(m.guard_hold_ms) +
                    " lock_wait_ms=" + std::to_string(m.lock_wait_ms) + " limit_ms=" + std::to_string(kPersistSlowLockMs) +
                    " reason_detail=snapshot_capture");
  }
  return lines;
}

}  // namespace ombrel::store
