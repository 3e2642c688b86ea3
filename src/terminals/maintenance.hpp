#pragma once

// Upkeep without requests: every 5 seconds the tab file is saved and the
// terminals idle for the idle limit (30 minutes) are closed; at shut-down
// the tabs are saved first and then every terminal is stopped, so that the
// next start lists them as restored tabs.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstddef>

#include "core/time/clock.hpp"
#include "terminals/service.hpp"

namespace ombrel::terminals {

inline constexpr std::chrono::seconds kTerminalMaintenancePeriod{5};
// How long the shut-down waits for the stopped terminals' readers.
inline constexpr std::chrono::seconds kShutdownReaderWait{5};

// One pass: the save, then the idle sweep, on the calling thread (it blocks:
// a save, and 150 ms for each terminal closed). Returns how many were closed.
std::size_t run_terminal_maintenance_pass(TerminalService& service);

// The first pass at once, then one every period of the service's clock; a
// pass that overran is followed at once by the ticks it missed, one after
// another. Passes run on the blocking pool. Never returns.
boost::asio::awaitable<void> terminal_tab_maintenance_task(TerminalServicePtr service);

// Saves the tabs, empties the registry, stops each terminal in id order and
// clears the selection; the tab file keeps the stopped user tabs. Then waits
// (at most kShutdownReaderWait) for their readers to end. Blocks.
// Returns how many terminals were stopped.
std::size_t close_terminals_on_shutdown(TerminalService& service);

}  // namespace ombrel::terminals
