#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ombrel::api {

// Takes over SIGINT and SIGTERM for the process, on `executor`. Called before
// the port is served, so a stop signal that arrives as soon as the service
// answers already starts the graceful shut-down instead of killing it. The
// handlers stay installed for the rest of the process, so a second signal
// during the drain changes nothing.
void install_stop_signals(const boost::asio::any_io_executor& executor);

// Completes once SIGINT or SIGTERM has arrived (a signal that came before
// the wait began counts). Needs install_stop_signals first.
boost::asio::awaitable<void> shutdown_signal();

}  // namespace ombrel::api
