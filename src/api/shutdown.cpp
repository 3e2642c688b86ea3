#include "api/shutdown.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <csignal>

namespace ombrel::api {

namespace asio = boost::asio;

class StopSignals {
 public:
  explicit StopSignals(const asio::any_io_executor& executor) : set(executor) {}
  asio::signal_set set;
};

void StopSignalsDeleter::operator()(StopSignals* signals) const { delete signals; }

StopSignalsPtr install_stop_signals(const asio::any_io_executor& executor) {
  StopSignalsPtr signals(new StopSignals(executor));
  boost::system::error_code ec;
  signals->set.add(SIGINT, ec);
  signals->set.add(SIGTERM, ec);
  return signals;
}

asio::awaitable<void> shutdown_signal(StopSignals& signals) {
  // Asio queues a signal that arrives while nobody waits and hands it to the
  // next wait.
  boost::system::error_code ec;
  co_await signals.set.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

}  // namespace ombrel::api
