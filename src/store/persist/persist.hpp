#pragma once

// The persist worker: the background task that writes the store for
// deferred commits (store/commit.hpp) and for persist requests, and for
// sync commits while it runs (without it, a sync commit writes by itself).
// Other code sends it requests and goes on with its work.
//
// - Forced requests (a sync commit's, and the last write at shut-down) are
//   written at once and answered with the write's outcome.
// - Not-forced requests (`nudge_store_persist`) are throttled to one write
//   per window (15 s): the first after a quiet window is written at once,
//   later ones are folded into one write at the end of the window.
//
// A write takes the store's read lock only for the snapshot, copied on the
// blocking pool (not on the worker's thread, which serves requests too),
// serialises and writes on the pool without any store lock, then takes the write lock briefly to record new attachment file
// names. Each attempt is reported
// with one "[store-persist]" line on standard error.

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/async/channel.hpp"
#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "store/app_store.hpp"
#include "store/service.hpp"

namespace ombrel::store {

inline constexpr std::size_t kPersistQueueCapacity = 64;
inline constexpr std::chrono::seconds kPersistWindow{15};
inline constexpr std::uint64_t kPersistSlowTotalMs = 500;
inline constexpr std::uint64_t kPersistSlowLockMs = 50;

struct PersistStats {
  std::uint64_t requests = 0;  // saturating
  std::uint64_t writes = 0;    // completed attempts, saturating
  // The last attempt's measurements.
  std::uint64_t bytes = 0;
  std::uint64_t serialize_ms = 0;
  std::uint64_t lock_wait_ms = 0;
  std::uint64_t guard_hold_ms = 0;
  std::uint64_t fsync_ms = 0;
  std::uint64_t total_ms = 0;
};

struct PersistStatsCell {
  std::mutex mutex;
  PersistStats stats;

  PersistStats read() {
    std::lock_guard lock(mutex);
    return stats;
  }
};

using PersistReply = core::Result<void>;

struct PersistRequest {
  std::string reason;
  // Set for a forced request: the write's outcome goes back through it.
  std::optional<core::OneShotSender<PersistReply>> reply;
  // The numbered change a deferred commit asks to write; 0 for a request
  // that names none (always written).
  std::uint64_t change = 0;
};

using PersistQueue = core::Channel<PersistRequest>;

// Shared by requesters and the worker.
struct PersistHandle {
  std::shared_ptr<PersistQueue> requests;
  std::shared_ptr<PersistStatsCell> stats;
  std::shared_ptr<std::atomic<std::uint64_t>> completed_writes;
  core::Clock::Duration window = kPersistWindow;
};

// A fresh handle: empty queue of 64, zeroed records.
std::shared_ptr<PersistHandle> make_persist_handle(core::Clock::Duration window = kPersistWindow);

void note_persist_request(PersistHandle& handle);

// A not-forced request; never waits. Dropped when no worker is started or
// the queue is full. A request naming a change (a deferred commit's) is not
// written when a write made meanwhile already carried it.
void nudge_store_persist(const StoreService& service, std::string reason, std::uint64_t change = 0);
void nudge_store_persist(PersistHandle& handle, std::string reason, std::uint64_t change = 0);

// The worker's body. Returns when the queue is closed and drained, or when
// the service is gone.
boost::asio::awaitable<void> store_persist_worker(std::shared_ptr<PersistQueue> requests,
                                                  std::weak_ptr<StoreService> service,
                                                  std::shared_ptr<PersistStatsCell> stats,
                                                  std::shared_ptr<std::atomic<std::uint64_t>> completed_writes,
                                                  core::Clock::Duration window, core::Clock& clock);

// The last write at shut-down, after the server has stopped: a forced write
// through the worker while one runs (it also absorbs a deferred not-forced
// write, which would otherwise be lost with the process), else a direct
// snapshot and write. Call while the runtime still runs.
boost::asio::awaitable<core::Result<void>> final_persist(StoreServicePtr service);

// One attempt's figures, all in whole milliseconds but bytes.
struct PersistMeasurements {
  std::uint64_t bytes = 0;
  std::uint64_t serialize_ms = 0;
  std::uint64_t fsync_ms = 0;
  std::uint64_t lock_wait_ms = 0;
  std::uint64_t guard_hold_ms = 0;
  std::uint64_t total_ms = 0;
};

// The "[store-persist]" line, then the SLOW line (total >= 500 ms) and the
// SLOW_LOCK line (guard hold >= 50 ms) when they apply.
std::vector<std::string> persist_report_lines(const PersistMeasurements& m, std::string_view reason, bool forced);

}  // namespace ombrel::store
