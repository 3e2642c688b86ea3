#include "api/shutdown.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace ombrel::api {

namespace asio = boost::asio;

namespace {
// Never destroyed: once set up, the handlers absorb any further SIGINT or
// SIGTERM for the rest of the process instead of letting them kill the drain,
// and the set must not be destroyed after its io_context at exit. Held here so
// it stays reachable.
asio::signal_set* g_stop_signals = nullptr;
}  // namespace

boost::asio::awaitable<void> shutdown_signal() {
  auto executor = co_await asio::this_coro::executor;
  g_stop_signals = new asio::signal_set(executor);
  auto* signals = g_stop_signals;
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  signals->add(SIGTERM, ec);
  co_await signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace ombrel::api
