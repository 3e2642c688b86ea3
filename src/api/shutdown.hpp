#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>

namespace ombrel::api {

// The process's stop signals, taken over once at start-up: SIGINT, SIGTERM,
// and SIGHUP (the terminal or SSH session the service runs in has closed),
// each the same clean stop.
class StopSignals;
struct StopSignalsDeleter {
  void operator()(StopSignals* signals) const;
};
using StopSignalsPtr = std::unique_ptr<StopSignals, StopSignalsDeleter>;

// Takes over the stop signals for the process, on `executor`. Called before
// the port is served, so a stop signal that arrives as soon as the service
// answers already starts the graceful shut-down instead of killing it. The
// handlers stay installed while the object lives: the entry point keeps it
// until the drain is over and lets it go before the io_context it runs on,
// and a second signal during the drain changes nothing.
StopSignalsPtr install_stop_signals(const boost::asio::any_io_executor& executor);

// Completes once a stop signal has arrived (a signal that came before the
// wait began counts).
boost::asio::awaitable<void> shutdown_signal(StopSignals& signals);

}  // namespace ombrel::api
