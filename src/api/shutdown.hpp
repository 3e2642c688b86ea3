#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ombrel::api {

// The process's SIGINT and SIGTERM handlers, taken over once at start-up.
class StopSignals;

// Takes over SIGINT and SIGTERM for the process, on `executor`. Called before
// the port is served, so a stop signal that arrives as soon as the service
// answers already starts the graceful shut-down instead of killing it. The
// handlers stay installed for the rest of the process (the object is never
// destroyed, so it never outlives its io_context at exit), and a second
// signal during the drain changes nothing.
StopSignals& install_stop_signals(const boost::asio::any_io_executor& executor);

// Completes once SIGINT or SIGTERM has arrived (a signal that came before
// the wait began counts).
boost::asio::awaitable<void> shutdown_signal(StopSignals& signals);

}  // namespace ombrel::api
