#pragma once

// The one long-lived agent service ("tovrin serve" on a loopback port) that
// carries service chat turns: started on demand by the first turn that needs
// it, shared while it is healthy, replaced by the next start once it is known
// to be dead, never restarted in the background. Its output goes to our
// standard error; its exit is noticed within one poll.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "core/process/spawn.hpp"
#include "core/async/semaphore.hpp"
#include "core/service_context.hpp"
#include "tovrin/layout.hpp"
#include "tovrin/agent_service/service_client.hpp"

namespace ombrel::tovrin {

// Every wait of a start and a stop.
struct ServiceTimings {
  std::chrono::milliseconds ready{std::chrono::seconds(180)};
  // The WebSocket connect and upgrade together.
  std::chrono::milliseconds connect{std::chrono::seconds(30)};
  std::chrono::milliseconds gateway_ready{std::chrono::seconds(30)};
  std::chrono::milliseconds capabilities{std::chrono::seconds(30)};
  std::chrono::milliseconds plugin_enable{std::chrono::seconds(60)};
  // SIGTERM to the group, this long, then SIGKILL to the group.
  std::chrono::milliseconds stop_grace{std::chrono::seconds(5)};
  std::chrono::milliseconds exit_poll{std::chrono::seconds(2)};

  // Every duration times `scale` (a number in (0, 1]), at least 1 ms.
  ServiceTimings scaled(double scale) const;
};

// The running binary's timings: the defaults scaled by the configuration's
// duration scale (OMBREL_TEST_DURATION_SCALE).
ServiceTimings default_service_timings(double scale);

// The most recent output lines of a starting service, both streams
// interleaved, for the message of a failed start.
class ServiceOutputTail {
 public:
  static constexpr std::size_t kLimit = 4000;
  // push_output_tail: appends the line and "\n", then drops bytes from the
  // front (up to a character boundary) so that at most kLimit remain.
  void push(std::string_view line);
  std::string copy() const;

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

// <data folder>/tovrin-service: turn files go into its "turns" folder, the
// plugin writes "last-applied.json" into it.
std::string service_state_dir(std::string_view data_dir);
std::string service_turns_dir(std::string_view data_dir);

// A free TCP port on 127.0.0.1 (nothing holds it afterwards).
core::Result<std::uint16_t> pick_free_loopback_port();
// 24 random bytes as 48 lower-case hex digits.
core::Result<std::string> make_service_token();

// True when every listener that would take a connection to
// 127.0.0.1:`port` is a socket held by a process of group `pgid` (and there
// is one). Reads /proc on `pool`, a few times with pauses on `clock` before a
// reading that does not show the group's listener counts.
boost::asio::awaitable<bool> loopback_listener_held_by_group(std::uint16_t port, pid_t pgid, core::BlockingPool& pool,
                                                             core::Clock& clock);

// SIGTERM to the child's group, up to `grace` on `clock` for it to exit,
// then SIGKILL to the group and a wait without limit.
boost::asio::awaitable<void> stop_service_child(core::process::Child& child, std::chrono::milliseconds grace,
                                                core::Clock& clock);

using ServiceStart = std::expected<TovrinServicePtr, std::string>;

// The slot of the one agent service (the platform holds it), behind an
// asynchronous lock held across a whole start, so callers that queue behind a
// start get the handle it stored.
class ServiceSupervisor {
 public:
  // Starts on a fresh port when the service ends saying its port was taken,
  // up to this many times.
  static constexpr int kServicePortAttempts = 3;

  // The service runs the layout's executable with the platform root as its
  // home; `state_dir` is its service_state_dir(). Its waits are on the
  // context's clock, its file work on its pool, and the service's output and
  // the supervisor's own lines go to its diagnostic output; all three outlive
  // the supervisor and the services it starts.
  ServiceSupervisor(std::shared_ptr<const Layout> layout, std::string state_dir, ServiceTimings timings,
                    const core::ServiceContext& context);
  ~ServiceSupervisor();
  ServiceSupervisor(const ServiceSupervisor&) = delete;
  ServiceSupervisor& operator=(const ServiceSupervisor&) = delete;

  // The running service's handle, or a new one (the dead one's process
  // stopped first); an error text is final for this attempt.
  boost::asio::awaitable<ServiceStart> start();
  // Stops the service in the slot, if any, and empties the slot: for the
  // server's shut-down.
  boost::asio::awaitable<void> stop();

  // Writes the plugin into the profile's home and enables it once per
  // service instance. Failures are printed, and the profile is tried again
  // on its next turn.
  boost::asio::awaitable<void> ensure_plugin_enabled(TovrinServicePtr service, std::optional<std::string> profile);

  const ServiceTimings& timings() const { return timings_; }

 private:
  struct LaunchFailure {
    std::string message;
    // It ended before it was ready, saying its address was in use.
    bool port_taken = false;
  };
  boost::asio::awaitable<ServiceStart> start_locked();
  // Spawns `tovrin serve` on `port` and waits for its ready line; a failed
  // start's process group is already stopped.
  boost::asio::awaitable<std::expected<core::process::Child, LaunchFailure>> launch_service_child(
      std::uint16_t port, const std::string& token, const std::string& agent_root, const std::string& state_dir);
  // Marks the handle dead and stops its process.
  boost::asio::awaitable<void> stop_handle(TovrinServicePtr service);

  std::shared_ptr<const Layout> layout_;
  std::string state_dir_;
  ServiceTimings timings_;
  core::Clock& clock_;
  core::BlockingPool& pool_;
  const core::DiagOutput& diag_;
  core::Semaphore lock_{1};
  TovrinServicePtr slot_;
};

}  // namespace ombrel::tovrin
