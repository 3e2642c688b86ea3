#include "api/shutdown.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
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

void install_stop_signals(const asio::any_io_executor& executor) {
  if (g_stop_signals != nullptr) return;
  g_stop_signals = new asio::signal_set(executor);
  boost::system::error_code ec;
  g_stop_signals->add(SIGINT, ec);
  g_stop_signals->add(SIGTERM, ec);
}

asio::awaitable<void> shutdown_signal() {
  // Asio queues a signal that arrives while nobody waits and hands it to the
  // next wait.
  boost::system::error_code ec;
  co_await g_stop_signals->async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace ombrel::api
