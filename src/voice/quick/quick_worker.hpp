#pragma once

// The quick worker: one long-lived Python process per agent profile that
// answers short spoken questions in seconds (and tells whether a model sees
// images) without starting a full agent run. It runs the embedded
// quick_worker.py with the platform's interpreter; requests go to its
// standard input and replies come back on its standard output, one compact
// JSON object per line, matched by "id".
//
// `QuickWorkers` owns the registry (profile name to worker) of one service.
// Its first use starts the reaper, which ends dead workers and workers idle
// for `idle_limit`. A worker whose output ends is marked dead and replaced
// on next use.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/runtime/blocking.hpp"
#include "core/async/channel.hpp"
#include "core/time/clock.hpp"
#include "core/process/spawn.hpp"
#include "core/async/semaphore.hpp"
#include "core/service_context.hpp"
#include "core/watch.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::voice {

inline constexpr std::chrono::seconds kQuickWorkerReadyWait{8};
inline constexpr std::chrono::seconds kQuickWorkerIdleLimit{1200};
inline constexpr std::chrono::seconds kQuickWorkerReapPeriod{60};
// The deadlines the service's own callers give.
inline constexpr std::chrono::seconds kQuickAnswerLimit{25};
inline constexpr std::chrono::seconds kQuickSeesImagesLimit{5};
// A reply line longer than this without a line feed stops the reader: the
// worker writes compact JSON objects far smaller.
inline constexpr std::size_t kQuickReplyLineLimit = 1024 * 1024;

// One running worker. The registry and the requests in flight hold strong
// references; the reader holds a weak one, so dropping the registry's entry
// is what ends an idle worker (the child's process group is killed with its
// last reference).
class QuickWorker {
 public:
  // A reply line as the worker wrote it (one JSON value).
  using Reply = std::string;
  using ReplySlot = core::OneShotSender<Reply>;

  QuickWorker(core::process::Child child, int stdin_fd, const boost::asio::any_io_executor& executor,
              core::WatchReceiver<bool> ready, core::Clock::MonoTime started);
  ~QuickWorker();
  QuickWorker(const QuickWorker&) = delete;
  QuickWorker& operator=(const QuickWorker&) = delete;

  bool alive() const { return alive_.load(); }
  // Clears the alive flag and kills the child's group: a worker that stopped
  // reading or writing leaves nothing running until it is replaced.
  void mark_dead();
  // True once the worker announced itself.
  bool ready() const { return ready_.value(); }
  core::WatchReceiver<bool> ready_signal() const { return ready_; }

  core::Clock::MonoTime last_used() const;
  void touch(core::Clock::MonoTime now);

  // Registers `id`; a slot already under it is closed and replaced.
  core::OneShotReceiver<Reply> add_pending(const std::string& id);
  // Delivers `reply` to the slot of `id` (removing it); false when none waits.
  bool deliver(const std::string& id, Reply reply);
  void remove_pending(const std::string& id);
  // Closes every slot: each waiter sees no reply.
  void clear_pending();

  // Writes `line` whole under the stdin lock, retrying partial writes. A
  // failed or empty write marks the worker dead and gives false.
  boost::asio::awaitable<bool> write_line(std::string line);

 private:
  struct Stdin;

  core::process::Child child_;
  std::unique_ptr<Stdin> stdin_;
  core::Semaphore stdin_lock_{1};
  core::WatchReceiver<bool> ready_;
  std::mutex pending_mutex_;
  std::map<std::string, ReplySlot> pending_;
  mutable std::mutex used_mutex_;
  core::Clock::MonoTime last_used_;
  std::atomic<bool> alive_{true};
};

struct QuickWorkerTimings {
  std::chrono::steady_clock::duration ready_wait = kQuickWorkerReadyWait;
  std::chrono::steady_clock::duration idle_limit = kQuickWorkerIdleLimit;
  std::chrono::steady_clock::duration reap_period = kQuickWorkerReapPeriod;

  // The defaults with the idle limit and the reaper's period multiplied by
  // `duration_scale` (OMBREL_TEST_DURATION_SCALE, as start-up read it); the
  // ready wait is not scaled.
  static QuickWorkerTimings scaled(double duration_scale);
};

class QuickWorkers : public std::enable_shared_from_this<QuickWorkers> {
 public:
  // `executor` runs the readers and the reaper; the context's clock times
  // the ready wait, the deadlines, the idle limit and the reaper, its pool
  // starts the workers and its diagnostic output takes the workers' lines.
  // The three outlive the registry and its workers.
  QuickWorkers(std::shared_ptr<const tovrin::Layout> layout, boost::asio::any_io_executor executor,
               const core::ServiceContext& context, QuickWorkerTimings timings = {});
  ~QuickWorkers();
  QuickWorkers(const QuickWorkers&) = delete;
  QuickWorkers& operator=(const QuickWorkers&) = delete;

  // The profile's live worker, or a new one: the script written out when it
  // differs, the child started and its reader spawned. None when the
  // profile name is no agent identifier, the files cannot be written, the
  // platform is not installed or the child does not start. Blocking (file
  // and process work under the registry's lock): call it on the blocking
  // pool, never on a runtime worker.
  std::shared_ptr<QuickWorker> ensure_quick_worker(std::string_view profile);

  // Sends `request` (its "id" replaced by a fresh UUID) to the profile's
  // worker and waits for the reply with that id until `limit` from now.
  // None when no worker can be had, it does not announce itself within the
  // ready wait (and the deadline), the write fails, the worker stops or the
  // deadline passes.
  boost::asio::awaitable<std::optional<nlohmann::json>> ask_quick_worker(std::string profile,
                                                                         nlohmann::json request,
                                                                         std::chrono::steady_clock::duration limit);
  // The same with the reply line as the worker wrote it, for callers that
  // read only part of it.
  boost::asio::awaitable<std::optional<std::string>> ask_quick_worker_line(std::string profile, nlohmann::json request,
                                                                           std::chrono::steady_clock::duration limit);

  // The registered worker of the profile when it is alive and has announced
  // itself; never starts one.
  std::shared_ptr<QuickWorker> ready_worker(std::string_view profile) const;

  // One pass of the reaper: drops dead workers and those idle for the idle
  // limit or longer.
  void reap_quick_workers_once();

  // Drops every worker (their children are killed as their last references
  // go) and stops the reaper.
  void stop();

  core::Clock& clock() const { return clock_; }
  core::BlockingPool& blocking() const { return pool_; }
  const core::DiagOutput& diag() const { return diag_; }

 private:
  // The registered live worker when the registry is free this instant;
  // never blocks (the caller then goes through ensure_quick_worker).
  std::shared_ptr<QuickWorker> live_worker(std::string_view profile) const;
  std::shared_ptr<QuickWorker> start_worker_locked(std::string_view profile);
  void start_reaper_locked();

  const std::shared_ptr<const tovrin::Layout> layout_;
  const boost::asio::any_io_executor executor_;
  core::Clock& clock_;
  core::BlockingPool& pool_;
  const core::DiagOutput& diag_;
  const QuickWorkerTimings timings_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<QuickWorker>, std::less<>> workers_;
  bool reaper_started_ = false;
  std::shared_ptr<std::atomic<bool>> stopped_ = std::make_shared<std::atomic<bool>>(false);
};

// The call opening's warm-up: starts (or reuses) the profile's worker on
// `pool` and drops the handle there, so the caller never waits for the
// script or the child. The registry is held weakly: a warm-up still queued
// when the service stops starts nothing. Empty without a registry.
std::function<void(const std::string& profile)> quick_worker_warmer(std::shared_ptr<QuickWorkers> workers,
                                                                   core::BlockingPool& pool);

// The reader of one worker: routes each reply line to its waiter by "id",
// raises the ready signal on the announcement, and when the output ends (or
// a line is not UTF-8, or too long) marks the worker dead, closes every
// waiter's slot, writes "[voice-quick] worker stopped" on `diag` and closes
// the ready signal.
boost::asio::awaitable<void> pump_quick_worker_output(core::UniqueFd stdout_pipe, core::WatchSender<bool> ready,
                                                      std::weak_ptr<QuickWorker> worker, const core::DiagOutput& diag);

}  // namespace ombrel::voice
