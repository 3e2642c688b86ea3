#pragma once

// The terminals subsystem: the registry of live terminals and what spawning
// one needs (where the tab file is, where the platform keeps its profiles,
// the disk check, the clock). Built once at start-up with the service
// context, shared with the reader threads; it registers its routes, starts
// its upkeep (maintenance.hpp) and closes every terminal at the stop.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "runs/launch/disk_preflight.hpp"
#include "core/time/clock.hpp"
#include "core/service_context.hpp"
#include "http/routing/route_sets.hpp"
#include "terminals/opt_in.hpp"
#include "terminals/shell/session.hpp"
#include "tovrin/layout.hpp"

namespace ombrel::terminals {

struct TerminalSettings {
  // terminal_tabs_path(), resolved at start-up.
  std::filesystem::path tabs_path;
  std::shared_ptr<const tovrin::Layout> layout;
  runs::DiskCheckOptions disk;
  // A terminal without output, input or resize for this long is closed by
  // the maintenance task (shortened by the test duration scale).
  std::chrono::nanoseconds idle_limit = std::chrono::seconds(1800);
  // How long typing may wait for a child that does not read its input.
  std::chrono::milliseconds input_deadline = std::chrono::seconds(10);
};

// Counts the reader threads still running, so that the shut-down can wait
// for them before the process tears down what they use.
class TerminalReaderGate {
 public:
  void started() {
    std::lock_guard lock(mutex_);
    ++running_;
  }
  // The thread's last touch of anything shared.
  void ended() {
    std::lock_guard lock(mutex_);
    --running_;
    idle_.notify_all();
  }
  // True once none runs; false when `limit` passed first.
  bool wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return idle_.wait_for(lock, limit, [&] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
};

class TerminalService : public std::enable_shared_from_this<TerminalService> {
 public:
  TerminalService(const core::ServiceContext& context, TerminalSettings settings)
      : settings_(std::move(settings)), clock_(context.clock), pool_(context.blocking), diag_(context.diag) {}

  // The terminal routes, on the main router.
  void register_routes(http::RouteSets& routes);
  // The upkeep task (terminal_tab_maintenance_task) on `executor`.
  void start(const boost::asio::any_io_executor& executor);
  // Saves the tabs and stops every terminal (close_terminals_on_shutdown),
  // while the listener is still open. Blocks.
  void closing();

  TerminalTabRegistry& registry() { return registry_; }
  InteractiveOptInRegistry& opt_in() { return opt_in_; }
  const std::shared_ptr<TerminalReaderGate>& readers() const { return readers_; }
  const TerminalSettings& settings() const { return settings_; }
  const std::filesystem::path& tabs_path() const { return settings_.tabs_path; }
  core::Clock& clock() const { return clock_; }
  // Where the terminals' file work runs and their lines go.
  core::BlockingPool& pool() const { return pool_; }
  const core::DiagOutput& diag() const { return diag_; }

 private:
  TerminalSettings settings_;
  core::Clock& clock_;
  core::BlockingPool& pool_;
  const core::DiagOutput& diag_;
  TerminalTabRegistry registry_;
  InteractiveOptInRegistry opt_in_;
  // Shared with the reader threads, which may outlive the service by the
  // moment it takes them to say they have ended.
  std::shared_ptr<TerminalReaderGate> readers_ = std::make_shared<TerminalReaderGate>();
};

using TerminalServicePtr = std::shared_ptr<TerminalService>;

}  // namespace ombrel::terminals
