#pragma once

// One read-only look at every gateway of the registry at once: does it
// answer, does its messaging gateway run, which profiles does it serve. The
// probes become the fleet snapshot. Also the bounded runner of the
// platform's command-line tool that the local probe and the gateway routes
// share.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime/blocking.hpp"
#include "core/time/clock.hpp"
#include "core/error.hpp"
#include "tovrin/gateways/gateway_probe_helpers.hpp"
#include "tovrin/gateways/gateways.hpp"

namespace ombrel::tovrin {

struct CommandOutcome {
  std::string command;  // the arguments joined with blanks: "gateway list"
  std::string message;  // "command completed" or "command failed"
  std::string stdout_text;
  std::string stderr_text;
  bool success = false;
};

// upstream "failed to run tovrin <command>: <error>" when it cannot start or
// its output cannot be read; timeout "tovrin <command> timed out" at the
// deadline, when the child's group has been killed and reaped.
boost::asio::awaitable<core::Result<CommandOutcome>> run_command_with_timeout(
    std::vector<std::string> args, std::chrono::steady_clock::duration deadline = kTovrinCliDeadline);

struct FanoutOptions {
  // Per request, connecting included.
  std::chrono::milliseconds request_timeout{std::chrono::seconds(10)};
  std::chrono::steady_clock::duration command_deadline = kTovrinCliDeadline;
  // A status or profiles reply larger than this is unreadable.
  std::size_t max_reply_bytes = 1024 * 1024;
};

inline constexpr std::string_view kSshSummary =
    "SSH gateway is connect-on-demand; no read-only status endpoint is active";

// Where the fan-out finds the gateways and this device's profiles (the
// platform's gateway_sources() in the server).
struct GatewaySources {
  // Required: the local gateway's profiles are read through it.
  std::shared_ptr<const Layout> layout;
  // The desktop app's connections.json; none lists the local gateway alone.
  std::optional<std::string> registry_path;
};

// `layout` is required for the local gateway; a remote gateway's requests
// run on `pool`.
boost::asio::awaitable<FleetGatewayProbe> probe_gateway(FleetGateway gateway, std::shared_ptr<const Layout> layout,
                                                        core::BlockingPool& pool, FanoutOptions options = {});

// Probes every gateway of the registry at the sources' path concurrently
// from the calling task (the remote requests on `pool`) and assembles the
// snapshot under the inventory's lock (the platform's gateway_inventory() in
// the server), stamped with `clock`'s time.
boost::asio::awaitable<FleetSnapshot> probe_all_gateways(LastKnownInventory& inventory, GatewaySources sources,
                                                         const core::Clock& clock, core::BlockingPool& pool,
                                                         FanoutOptions options = {});

}  // namespace ombrel::tovrin
